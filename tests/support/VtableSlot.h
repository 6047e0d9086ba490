#pragma once
// The vtable slot of a virtual member function, for checks of the order of
// virtual operations that binaries built against a class depend on.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace test_support {

// Slot index of a virtual member function; SIZE_MAX for a non-virtual one.
// Relies on the Itanium C++ ABI (GCC and Clang on Linux): a pointer to a
// virtual member function holds 1 plus the byte offset of its slot.
template <class MemberFunction>
std::size_t VtableSlot(MemberFunction pmf) {
    static_assert(std::is_member_function_pointer<MemberFunction>::value, "member function expected");
    struct Representation {
        std::uintptr_t ptr;
        std::ptrdiff_t adj;
    };
    static_assert(sizeof(MemberFunction) == sizeof(Representation), "Itanium C++ ABI expected");
    Representation rep;
    std::memcpy(&rep, &pmf, sizeof rep);
    if ((rep.ptr & 1u) == 0) return SIZE_MAX;
    return (rep.ptr - 1) / sizeof(void*);
}

}  // namespace test_support
