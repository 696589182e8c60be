#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tavix::base {

// CRC-32 (IEEE 802.3, reflected, as zlib and gzip compute it) of `bytes`;
// with `previous`, the CRC of the bytes that gave `previous` followed by
// `bytes`. Guards records on disk against torn and garbled writes; not a
// digest.
constexpr std::uint32_t crc32(std::string_view bytes, std::uint32_t previous = 0)
{
    constexpr std::array<std::uint32_t, 256> kTable = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = previous ^ 0xFFFFFFFFu;
    for (char byte : bytes)
        crc = kTable[(crc ^ static_cast<unsigned char>(byte)) & 0xFFu] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

static_assert(crc32("123456789") == 0xCBF43926u);
static_assert(crc32("56789", crc32("1234")) == 0xCBF43926u);

}  // namespace tavix::base
