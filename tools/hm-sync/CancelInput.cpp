#include "CancelInput.h"

#include <cstdio>
#include <cstring>
#include <thread>

namespace hmsync {

void cancelOnInput(std::function<void()> cancel)
{
    std::thread([cancel = std::move(cancel)] {
        // A line longer than the buffer comes in pieces, none of which reads "cancel".
        char line[64];
        while (std::fgets(line, sizeof line, stdin) != nullptr) {
            if (std::strcmp(line, "cancel\n") != 0)
                continue;
            std::printf("cancel from input\n");
            std::fflush(stdout);
            cancel();
        }
    }).detach();
}

} // namespace hmsync
