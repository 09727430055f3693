// A line speed that termios has no constant for, set through termios2. Kept
// apart because the kernel's termios2 header clashes with <termios.h>.
#pragma once

#include <cstdint>

// Sets both directions of the line to speed bit/s; false when refused.
bool TtySetCustomSpeed(int fd, std::int32_t speed);
