#pragma once

#include <functional>

namespace hmsync {

// Whether a run takes the line "cancel" on standard input as the progress sheet's Cancel, so that a
// test cancels at the moment it chooses (while a peer holds a request, say).
enum class CancelInput { Ignored, Read };

// Reads standard input on a thread of its own, left running to the program's end: at each line
// "cancel" it prints "cancel from input" and calls cancel on that thread.
void cancelOnInput(std::function<void()> cancel);

} // namespace hmsync
