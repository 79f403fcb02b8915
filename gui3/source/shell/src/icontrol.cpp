// Default operations of the controller base.
#include <guishell/icontrol.h>

namespace gui {

IControl::IControl() : QObject(nullptr) {}

IControl::~IControl() = default;

void IControl::cancel() {}

void IControl::show()
{
    m_active = 1;
}

int IControl::isActive()
{
    return m_active;
}

void IControl::hide()
{
    m_active = 0;
}

void IControl::ok()
{
    apply();
}

} // namespace gui

#include "guishell/moc_icontrol.cpp"
