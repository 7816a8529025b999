#pragma once

namespace platform {

// A shared library opened when a road first needs it rather than when the program starts: a
// library named in the program's own header is mapped and relocated by every run, also by the runs
// of roads that never call it. Thread-safe.
//
// Opens the library of that soname for the rest of the process (with every symbol bound at once, so
// that a missing one fails here, not mid-call); null, with the loader's reason on the console, when
// it cannot be opened.
void *openSharedLibrary(const char *soname);
// The address of the library's symbol of that name; null, with the reason on the console, when it
// has none.
void *symbolOfSharedLibrary(void *library, const char *name);

// Points target, a pointer to a function or an object, at the library's symbol of that name; false
// when there is none.
template <typename Target>
bool bindSharedSymbol(void *library, const char *name, Target *&target)
{
    target = reinterpret_cast<Target *>(symbolOfSharedLibrary(library, name));
    return target != nullptr;
}

} // namespace platform
