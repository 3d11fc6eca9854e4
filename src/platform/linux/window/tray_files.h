// The tray icon's picture on disk for the indicator library, which takes icons by name from a
// folder: a private folder "orvantix-tray-XXXXXX" in the user's runtime folder, locked by the copy
// that made it for as long as that copy runs, so a later copy can tell a folder left behind.
#pragma once

#include <string>

#include "platform/rgba_image.h"

namespace orvantix::platform::tray_files {

// Makes the folder and writes `image` as "<name>.png" into it; gives the folder, or empty when it
// cannot be made (then nothing is left behind). One folder per process: a second call discards the
// first. On the GTK thread.
std::string write_icon(const std::string& name, const RgbaImage& image);

// Removes the folder and its picture and lets the lock go. From any thread; a second call does
// nothing.
void discard();

// Removes the folders in the runtime folder whose copy no longer runs (nobody holds their lock).
void sweep();

}  // namespace orvantix::platform::tray_files
