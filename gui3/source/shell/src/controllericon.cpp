// The controllers' window icon, decoded once from the image kept in the
// program.
#include <guishell/controllericon.h>

#include "controllericonimage.h"

const QPixmap& controllerIcon()
{
    static const QPixmap icon(controllerIconXpm);
    return icon;
}
