// controllerIcon: the window icon the controllers give their dialogs, a
// 16 x 16 image with 15 colours kept in the program.
#ifndef GUISHELL_CONTROLLERICON_H
#define GUISHELL_CONTROLLERICON_H

#include <QPixmap>

// Decoded on first use; needs the application object.
const QPixmap& controllerIcon();

#endif // GUISHELL_CONTROLLERICON_H
