#pragma once
// One request to one response: the operation's name and aliases, its path checks in
// their order, then its handler. Blocking (file-system calls): run off the event loop.

#include "fileserver/drive_table.h"
#include "fileserver/protocol.h"

namespace corvane::fileserver {

FileResponse ProcessMessage(const DriveTable& drives, const FileMessage& message);

}  // namespace corvane::fileserver
