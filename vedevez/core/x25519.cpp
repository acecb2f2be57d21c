// X25519 computed by the finance core itself.
//
// Field elements of GF(2^255 - 19) are sixteen signed 64-bit limbs of 16
// bits each (radix 2^16). A carry out of the top limb stands for 2^256,
// which is 38 modulo p, so it re-enters limb 0 multiplied by 38. Limbs may
// leave their 16 bits between carries (sums, differences, products before
// reduction); every value stays far inside 64 bits.
//
// Nothing below branches on or indexes by a secret: the ladder swaps with
// masks, the inversion is a fixed sequence of squarings and products, and
// the final reduction selects with masks. Only the 32-byte result is
// allocated; every temporary lives on the stack and is wiped on the way out.

#include "vedevez/core/x25519.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace vedevez {
namespace {

constexpr std::size_t kKeySize = 32;
using Fe = std::array<std::int64_t, 16>;

// A store the compiler may not drop, so secrets do not outlive their use.
void wipe(void* data, std::size_t size) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

// Brings every limb back to 16 bits; what leaves limb 15 re-enters limb 0 as
// 38 times itself. Arithmetic shifts (C++20) floor negative limbs.
void carry(Fe& a) {
  for (int i = 0; i < 16; ++i) {
    const std::int64_t c = a[i] >> 16;
    a[i] -= c * 65536;
    if (i < 15) {
      a[i + 1] += c;
    } else {
      a[0] += 38 * c;
    }
  }
}

void add(Fe& out, const Fe& a, const Fe& b) {
  for (int i = 0; i < 16; ++i) out[i] = a[i] + b[i];
}

void subtract(Fe& out, const Fe& a, const Fe& b) {
  for (int i = 0; i < 16; ++i) out[i] = a[i] - b[i];
}

// out may alias a or b.
void multiply(Fe& out, const Fe& a, const Fe& b) {
  std::array<std::int64_t, 31> t{};
  for (int i = 0; i < 16; ++i) {
    for (int j = 0; j < 16; ++j) t[i + j] += a[i] * b[j];
  }
  // Limb 16 + i weighs 2^256 * 2^(16 i), which is 38 * 2^(16 i).
  for (int i = 0; i < 15; ++i) t[i] += 38 * t[i + 16];
  for (int i = 0; i < 16; ++i) out[i] = t[i];
  carry(out);
  carry(out);
  wipe(t.data(), sizeof t);
}

void square(Fe& out, const Fe& a) { multiply(out, a, a); }

// Swaps a and b when bit is 1 and leaves them when it is 0, by a mask.
void conditional_swap(Fe& a, Fe& b, std::int64_t bit) {
  const std::int64_t mask = -bit;
  for (int i = 0; i < 16; ++i) {
    const std::int64_t t = mask & (a[i] ^ b[i]);
    a[i] ^= t;
    b[i] ^= t;
  }
}

// a^(p - 2) = 1 / a. p - 2 = 2^255 - 21 has every bit from 254 down to 0
// set except bits 4 and 2; the sequence depends on those public bits only.
void invert(Fe& out, const Fe& a) {
  Fe c = a;
  for (int bit = 253; bit >= 0; --bit) {
    square(c, c);
    if (bit != 4 && bit != 2) multiply(c, c, a);
  }
  out = c;
  wipe(c.data(), sizeof c);
}

Fe decode(std::string_view bytes) {
  Fe a{};
  for (int i = 0; i < 16; ++i) {
    a[i] = static_cast<std::uint8_t>(bytes[2 * i]) +
           (static_cast<std::int64_t>(static_cast<std::uint8_t>(bytes[2 * i + 1])) << 8);
  }
  a[15] &= 0x7fff;  // the top bit of the u-coordinate is ignored
  return a;
}

// The fully reduced little-endian encoding: after carrying the value lies
// below 2p, and two masked subtractions of p leave it below p.
void encode(char* out, const Fe& value) {
  Fe t = value;
  carry(t);
  carry(t);
  carry(t);
  Fe m{};
  for (int round = 0; round < 2; ++round) {
    m[0] = t[0] - 0xffed;
    for (int i = 1; i < 15; ++i) {
      m[i] = t[i] - 0xffff - ((m[i - 1] >> 16) & 1);
      m[i - 1] &= 0xffff;
    }
    m[15] = t[15] - 0x7fff - ((m[14] >> 16) & 1);
    m[14] &= 0xffff;
    const std::int64_t borrow = (m[15] >> 16) & 1;
    // No borrow: t was p or more, so t - p is the smaller representative.
    conditional_swap(t, m, 1 - borrow);
  }
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = static_cast<char>(t[i] & 0xff);
    out[2 * i + 1] = static_cast<char>((t[i] >> 8) & 0xff);
  }
  wipe(t.data(), sizeof t);
  wipe(m.data(), sizeof m);
}

}  // namespace

std::string x25519_multiply(std::string secret, std::string_view u_coordinate) {
  if (secret.size() != kKeySize || u_coordinate.size() != kKeySize) {
    wipe(secret.data(), secret.size());
    throw std::runtime_error("Invalid protection channel key");
  }
  std::string result(kKeySize, '\0');

  unsigned char* k = reinterpret_cast<unsigned char*>(secret.data());
  k[0] &= 248;
  k[31] = static_cast<unsigned char>((k[31] & 127) | 64);

  const Fe x1 = decode(u_coordinate);
  Fe x2{};
  x2[0] = 1;
  Fe z2{};
  Fe x3 = x1;
  Fe z3{};
  z3[0] = 1;
  // (A - 2) / 4 = 121665 = 0x1db41, the ladder constant of the curve.
  Fe a24{};
  a24[0] = 0xdb41;
  a24[1] = 1;

  Fe a{}, aa{}, b{}, bb{}, e{}, c{}, d{}, da{}, cb{};
  std::int64_t swap = 0;
  for (int t = 254; t >= 0; --t) {
    const std::int64_t bit = (k[t >> 3] >> (t & 7)) & 1;
    swap ^= bit;
    conditional_swap(x2, x3, swap);
    conditional_swap(z2, z3, swap);
    swap = bit;

    add(a, x2, z2);
    square(aa, a);
    subtract(b, x2, z2);
    square(bb, b);
    subtract(e, aa, bb);
    add(c, x3, z3);
    subtract(d, x3, z3);
    multiply(da, d, a);
    multiply(cb, c, b);
    add(x3, da, cb);
    square(x3, x3);
    subtract(z3, da, cb);
    square(z3, z3);
    multiply(z3, z3, x1);
    multiply(x2, aa, bb);
    multiply(z2, a24, e);
    add(z2, z2, aa);
    multiply(z2, z2, e);
  }
  conditional_swap(x2, x3, swap);
  conditional_swap(z2, z3, swap);

  invert(z2, z2);
  multiply(x2, x2, z2);
  encode(result.data(), x2);

  wipe(secret.data(), secret.size());
  for (Fe* f : {&x2, &z2, &x3, &z3, &a, &aa, &b, &bb, &e, &c, &d, &da, &cb}) {
    wipe(f->data(), sizeof *f);
  }
  swap = 0;
  return result;
}

}  // namespace vedevez
