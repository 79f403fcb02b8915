// The controllers' window icon: a 16 x 16 XPM with 15 colours, a gold
// padlock on a transparent ground (drawn for this program).
#ifndef GUISHELL_CONTROLLERICONIMAGE_H
#define GUISHELL_CONTROLLERICONIMAGE_H

static const char* const controllerIconXpm[] = {
    "16 16 15 1",
    "  c None",
    ". c #3A2A05",
    "a c #5A420A",
    "b c #7A5A10",
    "c c #9A7216",
    "d c #B88A1E",
    "e c #D0A02A",
    "f c #E2B63C",
    "g c #EEC957",
    "h c #F6DB7A",
    "i c #6E6E6E",
    "j c #8C8C8C",
    "k c #AAAAAA",
    "l c #C8C8C8",
    "m c #E6E6E6",
    "                ",
    "                ",
    "                ",
    "     kmkkmk     ",
    "    jkm  mkj    ",
    "    jk    kj    ",
    "   jj      jj   ",
    "  ............  ",
    "  .ggghhhhiii.  ",
    "  .fffg..ghhh.  ",
    "  .eeef..fggg.  ",
    "  .ddde..efff.  ",
    "  .cccd..deee.  ",
    "  .bbbccccddd.  ",
    "  ............  ",
    "                ",
};

#endif // GUISHELL_CONTROLLERICONIMAGE_H
