// The toolbox of stateless functions over the operating system.
#pragma once

#include "core/EnvProbes.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "core/Runner.h"
#include "core/ShellHelpers.h"
#include "core/Switches.h"
#include "core/TextHelpers.h"
