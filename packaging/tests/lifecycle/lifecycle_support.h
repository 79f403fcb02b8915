// Everything a life-cycle test uses: the sandbox with the installed product
// and its users, and the configuration program's, the update packages' and
// the redirector's steps in it.
#ifndef PACKAGING_LIFECYCLE_SUPPORT_H
#define PACKAGING_LIFECYCLE_SUPPORT_H

#include "lifecycle_configuration.h"
#include "lifecycle_files.h"
#include "lifecycle_redirector.h"
#include "lifecycle_run.h"
#include "lifecycle_sandbox.h"
#include "lifecycle_updates.h"
#include "lifecycle_users.h"

#endif
