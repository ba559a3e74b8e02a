// TSet: a small value-type bit set over an unscoped enumeration, bit i for the member of ordinal i.
// Pure value type, no ownership; like any value, safe to copy across threads but not to
// change from two threads at once.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <type_traits>

namespace orbusta {

// E is an unscoped enumeration whose N members have the ordinals 0 .. N-1.
// Up to 32 members fit; the stored form of a set (Bits) keeps only the N member bits.
template <class E, int N>
class TSet {
    static_assert(std::is_enum_v<E>, "TSet needs an enumeration");
    static_assert(N > 0 && N <= 32, "TSet holds 1 to 32 members");

public:
    // The bits that stand for members; anything above is never stored.
    static constexpr uint32_t kAllBits = N == 32 ? 0xFFFFFFFFu : ((uint32_t{1} << N) - 1u);

    // Bytes of the stored form: one up to 8 members, two up to 16, four above.
    static constexpr int StorageBytes = N <= 8 ? 1 : (N <= 16 ? 2 : 4);

    constexpr TSet() = default;
    constexpr TSet(std::initializer_list<E> Members) {
        for (E m : Members) Include(m);
    }

    // A set from its raw bits; bits past the last member are dropped.
    static constexpr TSet FromBits(uint32_t Bits) {
        TSet s;
        s.FBits = Bits & kAllBits;
        return s;
    }
    // Every member of the enumeration.
    static constexpr TSet All() { return FromBits(kAllBits); }

    constexpr uint32_t Bits() const { return FBits; }
    constexpr bool Empty() const { return FBits == 0; }

    // Members outside 0 .. N-1 are never contained and cannot be included.
    constexpr bool Contains(E e) const { return (FBits & Bit(e)) != 0; }
    constexpr TSet& Include(E e) {
        FBits |= Bit(e);
        return *this;
    }
    constexpr TSet& Exclude(E e) {
        FBits &= ~Bit(e);
        return *this;
    }

    constexpr TSet operator|(TSet o) const { return FromBits(FBits | o.FBits); }
    constexpr TSet operator&(TSet o) const { return FromBits(FBits & o.FBits); }
    constexpr TSet operator-(TSet o) const { return FromBits(FBits & ~o.FBits); }
    constexpr TSet& operator|=(TSet o) {
        FBits |= o.FBits;
        return *this;
    }
    constexpr TSet& operator&=(TSet o) {
        FBits &= o.FBits;
        return *this;
    }
    constexpr TSet& operator-=(TSet o) {
        FBits &= ~o.FBits;
        return *this;
    }
    constexpr bool operator==(const TSet& o) const = default;

    // True when every member of Sub is in this set.
    constexpr bool ContainsAll(TSet Sub) const { return (Sub.FBits & ~FBits) == 0; }

private:
    static constexpr uint32_t Bit(E e) {
        const auto ord = static_cast<int64_t>(e);
        return (ord >= 0 && ord < N) ? (uint32_t{1} << ord) : 0u;
    }

    uint32_t FBits = 0;
};

// TWideSet: the same over an enumeration of up to 128 members (bit i for the member of
// ordinal i), for vocabularies that outgrow 32 bits. Its stored form is the (N + 7) / 8 low
// bytes, member n at bit n mod 8 of byte n div 8.
template <class E, int N>
class TWideSet {
    static_assert(std::is_enum_v<E>, "TWideSet needs an enumeration");
    static_assert(N > 0 && N <= 128, "TWideSet holds 1 to 128 members");

public:
    static constexpr int StorageBytes = (N + 7) / 8;

    constexpr TWideSet() = default;
    constexpr TWideSet(std::initializer_list<E> Members) {
        for (E m : Members) Include(m);
    }
    static constexpr TWideSet All() {
        TWideSet s;
        for (int i = 0; i < N; ++i) s.Include(static_cast<E>(i));
        return s;
    }

    constexpr bool Empty() const { return FWords[0] == 0 && FWords[1] == 0; }
    constexpr bool Contains(E e) const {
        const int64_t ord = static_cast<int64_t>(e);
        return ord >= 0 && ord < N && (FWords[ord / 64] >> (ord % 64) & 1u) != 0;
    }
    constexpr TWideSet& Include(E e) {
        const int64_t ord = static_cast<int64_t>(e);
        if (ord >= 0 && ord < N) FWords[ord / 64] |= uint64_t{1} << (ord % 64);
        return *this;
    }
    constexpr TWideSet& Exclude(E e) {
        const int64_t ord = static_cast<int64_t>(e);
        if (ord >= 0 && ord < N) FWords[ord / 64] &= ~(uint64_t{1} << (ord % 64));
        return *this;
    }
    // Byte Index of the stored form (0 outside it).
    constexpr uint8_t Byte(int Index) const {
        if (Index < 0 || Index >= StorageBytes) return 0;
        return static_cast<uint8_t>(FWords[Index / 8] >> (8 * (Index % 8)));
    }

    constexpr TWideSet operator|(TWideSet o) const {
        return Combine(o, [](uint64_t a, uint64_t b) { return a | b; });
    }
    constexpr TWideSet operator&(TWideSet o) const {
        return Combine(o, [](uint64_t a, uint64_t b) { return a & b; });
    }
    constexpr TWideSet operator-(TWideSet o) const {
        return Combine(o, [](uint64_t a, uint64_t b) { return a & ~b; });
    }
    constexpr TWideSet& operator|=(TWideSet o) { return *this = *this | o; }
    constexpr TWideSet& operator&=(TWideSet o) { return *this = *this & o; }
    constexpr TWideSet& operator-=(TWideSet o) { return *this = *this - o; }
    constexpr bool operator==(const TWideSet& o) const = default;
    constexpr bool ContainsAll(TWideSet Sub) const { return (Sub - *this).Empty(); }

private:
    template <class F>
    constexpr TWideSet Combine(TWideSet o, F f) const {
        TWideSet s;
        s.FWords[0] = f(FWords[0], o.FWords[0]);
        s.FWords[1] = f(FWords[1], o.FWords[1]);
        return s;
    }

    uint64_t FWords[2] = {0, 0};
};

}  // namespace orbusta
