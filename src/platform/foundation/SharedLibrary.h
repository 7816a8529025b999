#pragma once

#include <QString>

namespace platform {

// A shared library opened when a road first needs it rather than when the program starts: a
// library named in the program's own header is mapped and relocated by every run, also by the runs
// of roads that never call it. Thread-safe.

// When the references of the library, and of the libraries it brings in, are bound to their symbols.
enum class SharedLibraryBinding {
    // All at once, so that a missing symbol fails the opening, not a call later.
    AllAtOnce,
    // As each library's own link says (most bind at once), as when the program links the library:
    // a library that brings in many others does not bind every function of theirs that no run calls.
    AsLinked,
};

// Opens the library of that soname for the rest of the process; null, with the loader's reason on the
// console (and in problem, when given), when it cannot be opened.
void *openSharedLibrary(const char *soname, SharedLibraryBinding binding = SharedLibraryBinding::AllAtOnce,
                        QString *problem = nullptr);
// The address of the library's symbol of that name; null, with the reason on the console (and in
// problem, when given), when it has none.
void *symbolOfSharedLibrary(void *library, const char *name, QString *problem = nullptr);

// Points target, a pointer to a function or an object, at the library's symbol of that name; false
// when there is none.
template <typename Target>
bool bindSharedSymbol(void *library, const char *name, Target *&target, QString *problem = nullptr)
{
    target = reinterpret_cast<Target *>(symbolOfSharedLibrary(library, name, problem));
    return target != nullptr;
}

} // namespace platform
