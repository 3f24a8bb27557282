#include <malloc.h>

#include <cstddef>

std::size_t usable_size(void* p) noexcept { return _msize(p); }
