// The program's millisecond delay, as the DOS library's delay() gave it.
#pragma once

namespace pc {

// Waits `ms` milliseconds as the board sees them, after showing the screen as it stands: the
// simulated board's clock moves on, a real port's program sleeps.
void delay(unsigned ms);

}  // namespace pc
