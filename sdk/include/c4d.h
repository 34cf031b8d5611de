// The host SDK stand-in: every group header.
#pragma once

#include "maxon_core.h"
#include "c4d_hostconstants.h"
#include "c4d_basetime.h"
#include "c4d_container.h"
#include "c4d_objects.h"
#include "c4d_draw.h"
#include "c4d_plugin.h"
#include "c4d_document.h"
#include "c4d_thread.h"
#include "c4d_status.h"
#include "c4d_menu.h"
#include "c4d_hyperfile.h"
#include "c4d_gradient.h"
#include "c4d_instance.h"
#include "c4d_particles.h"
#include "maxon_logger.h"
