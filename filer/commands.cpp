// The command table: every other use of a command code derives from it.
#include "filer/filer.h"

namespace {

constexpr CommandInfo COMMANDS[] = {
    {CMD_CLOSE, "CMD_CLOSE", "close file", false},
    {CMD_DELETE, "CMD_DELETE", "delete ", true},
    {CMD_CREATE, "CMD_CREATE", "open file", false},
    {CMD_EXISTS, "CMD_EXISTS", "check ", true},
    {CMD_FIND_NEXT, "CMD_FIND_NEXT", "work with directory ", true},
    {CMD_MKDIR, "CMD_MKDIR", "make directory ", true},
    {CMD_OPEN, "CMD_OPEN", "open ", true},
    {CMD_READ, "CMD_READ", "read from file ", true},
    {CMD_RENAME, "CMD_RENAME", "rename ", true},
    {CMD_RMDIR, "CMD_RMDIR", "remove directory ", true},
    {CMD_FIND_FIRST, "CMD_FIND_FIRST", "work with directory ", true},
    {CMD_WRITE, "CMD_WRITE", "write to file", false},
    {CMD_GET_TIME, "CMD_GET_TIME", "read time", false},
    {CMD_SET_TIME, "CMD_SET_TIME", "write time", false},
    {CMD_GET_ATTR, "CMD_GET_ATTR", "read attribute", false},
    {CMD_SET_ATTR, "CMD_SET_ATTR", "write attribute", false},
    // Connect and disconnect never raise, so the report has no text for them.
    {CMD_CONNECT, "CMD_CONNECT", "", false},
    {CMD_DISCONNECT, "CMD_DISCONNECT", "", false},
};

}  // namespace

const CommandInfo* FilerCommandInfo(std::uint8_t code) {
  for (const CommandInfo& info : COMMANDS) {
    if (info.Code == code) return &info;
  }
  return nullptr;
}
