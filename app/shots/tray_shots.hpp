// Shots of the tray icon: plain, with an update of a known version, with one of no version.
#pragma once

#include "app/shots/shot_command.hpp"

namespace velmora::app {

ShotKind trayShotKind();

}  // namespace velmora::app
