#include "pc/delay.h"

#include <chrono>
#include <thread>

#include "pc/console/console.h"
#include "pc/port/port.h"

namespace pc {

void delay(unsigned ms) {
    present();
    if (Link* l = link()) {
        l->delay(ms);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

}  // namespace pc
