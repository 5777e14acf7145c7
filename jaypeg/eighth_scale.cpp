#include "jaypeg/eighth_scale.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace tavo::jaypeg {

namespace {

// Where each coefficient of the zigzag order lies in the 8x8 block, with sixteen more
// entries for a run that overshoots the block: the library writes those to the last
// coefficient, and so does this reader.
constexpr std::array<std::uint8_t, 80> kNaturalOrder = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33,
    40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36,
    29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54,
    47, 55, 62, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};

constexpr int kFastBits = 9;   // codes this long or shorter are found in one look-up
constexpr int kSkipBits = 12;  // AC codes are skipped through a look-up of this many bits

struct RawTable {
    bool defined = false;
    std::array<std::uint8_t, 17> counts{};  // counts[l]: codes of length l
    std::array<std::uint8_t, 256> symbols{};
    int total = 0;
};

struct Huffman {
    // (length << 8) | symbol for every kFastBits-bit prefix that starts a short code, else 0.
    std::array<std::uint16_t, 1u << kFastBits> fast{};
    // For AC tables, for every kSkipBits-bit prefix: the one or two codes it starts, each
    // with its value's bits (dropped unread). A step is (bits to drop) | (coefficients to
    // advance << 5) | (end of block << 11); the first code's step is in bits 0-11, the step
    // over both in bits 12-23, and bit 24 says whether the second code is whole in the
    // prefix. 0 where the first code is longer than the prefix.
    std::array<std::uint32_t, 1u << kSkipBits> skip{};
    // For AC tables, for every kSkipBits-bit prefix whose first code and value bits fit in
    // it: (bits) | (run << 5) | (a run of 16 zeros << 9) | (end of block << 10) | (1 << 11) |
    // (the value << 16); else 0.
    std::array<std::uint32_t, 1u << kSkipBits> values{};
    std::array<std::int32_t, 18> maxcode{};  // the largest code of each length, -1 for none
    std::array<std::int32_t, 18> valoffset{};
    std::array<std::uint8_t, 256> symbols{};
};

// Builds the look-ups of a table as the library does, refusing what it refuses: a code
// set that overflows its lengths, or a DC symbol above 15.
bool build_huffman(const RawTable& raw, bool dc, Huffman& out) {
    if (!raw.defined) return false;
    std::array<std::uint8_t, 257> sizes{};
    std::array<std::uint32_t, 257> codes{};
    int p = 0;
    for (int l = 1; l <= 16; ++l)
        for (int i = 0; i < raw.counts[l]; ++i) sizes[p++] = static_cast<std::uint8_t>(l);
    const int total = p;
    std::uint32_t code = 0;
    int si = total > 0 ? sizes[0] : 0;
    p = 0;
    while (p < total) {
        while (sizes[p] == si) codes[p++] = code++;
        if (code >= (1u << si)) return false;
        code <<= 1;
        ++si;
    }
    p = 0;
    for (int l = 1; l <= 16; ++l) {
        if (raw.counts[l] != 0) {
            out.valoffset[l] = p - static_cast<std::int32_t>(codes[p]);
            p += raw.counts[l];
            out.maxcode[l] = static_cast<std::int32_t>(codes[p - 1]);
        } else {
            out.maxcode[l] = -1;
        }
    }
    out.maxcode[17] = 0x7FFFFFFF;
    out.symbols = raw.symbols;
    for (int i = 0; i < total; ++i) {
        if (dc && raw.symbols[i] > 15) return false;
        const int len = sizes[i];
        if (len <= kFastBits) {
            const std::uint32_t first = codes[i] << (kFastBits - len);
            for (std::uint32_t j = 0; j < (1u << (kFastBits - len)); ++j)
                out.fast[first + j] = static_cast<std::uint16_t>((len << 8) | raw.symbols[i]);
        }
    }
    if (dc) return true;
    for (int i = 0; i < total; ++i) {
        const int len = sizes[i];
        const int r = raw.symbols[i] >> 4;
        const int sbits = raw.symbols[i] & 15;
        if (len + sbits > kSkipBits) continue;
        const std::uint32_t first = codes[i] << (kSkipBits - len);
        for (std::uint32_t j = 0; j < (1u << (kSkipBits - len)); ++j) {
            std::uint32_t entry = static_cast<std::uint32_t>(len + sbits) | (1u << 11);
            if (sbits != 0) {
                const std::uint32_t v = (j >> (kSkipBits - len - sbits)) & ((1u << sbits) - 1);
                const int value = v < (1u << (sbits - 1)) ? static_cast<int>(v) - (1 << sbits) + 1
                                                          : static_cast<int>(v);
                entry |= static_cast<std::uint32_t>(r) << 5;
                entry |= static_cast<std::uint32_t>(static_cast<std::uint16_t>(value)) << 16;
            } else if (r == 15) {
                entry |= (15u << 5) | (1u << 9);
            } else {
                entry |= 1u << 10;
            }
            out.values[first + j] = entry;
        }
    }
    // One code's step and its length: (step) | (code length << 12), 0 for a long code.
    std::vector<std::uint32_t> one(1u << kSkipBits, 0);
    for (int i = 0; i < total; ++i) {
        const int len = sizes[i];
        if (len > kSkipBits) continue;
        const int r = raw.symbols[i] >> 4;
        const int sbits = raw.symbols[i] & 15;
        std::uint32_t step = static_cast<std::uint32_t>(len + sbits);
        if (sbits != 0)
            step |= static_cast<std::uint32_t>(r + 1) << 5;
        else if (r == 15)
            step |= 16u << 5;
        else
            step |= 1u << 11;
        const std::uint32_t first = codes[i] << (kSkipBits - len);
        for (std::uint32_t j = 0; j < (1u << (kSkipBits - len)); ++j)
            one[first + j] = step | (static_cast<std::uint32_t>(len) << 12);
    }
    for (std::uint32_t i = 0; i < (1u << kSkipBits); ++i) {
        const std::uint32_t a = one[i];
        if (a == 0) continue;
        std::uint32_t entry = a & 0xFFF;
        const std::uint32_t drop_a = a & 31;
        if ((a & (1u << 11)) == 0 && drop_a < kSkipBits) {
            const std::uint32_t rest = (i << drop_a) & ((1u << kSkipBits) - 1);
            const std::uint32_t b = one[rest];
            if (b != 0 && (b >> 12) <= kSkipBits - drop_a) {
                const std::uint32_t both = (drop_a + (b & 31)) |
                                           ((((a >> 5) & 63) + ((b >> 5) & 63)) << 5) |
                                           (b & (1u << 11));
                entry |= (both << 12) | (1u << 24);
            }
        }
        out.skip[i] = entry;
    }
    return true;
}

// The entropy-coded bits, read as the library reads them: a stuffed 0xFF 0x00 is one 0xFF
// byte, fill bytes before a marker are skipped, and past a marker (or the end of the data)
// only zero bits follow. Those zero bits are counted, so that a decode that needed them can
// be given up: the library would warn there, and this reader gives no pixels it cannot
// vouch for.
class BitReader {
  public:
    BitReader(const std::uint8_t* p, const std::uint8_t* end) : m_p(p), m_end(end) {}

    // The buffer held in registers over a block's codes: the loops read and drop bits from
    // this copy, which goes back to the reader only for a refill past a stuffed byte or a
    // marker, and when the block is read.
    class Held {
      public:
        explicit Held(BitReader& reader)
            : m_r(reader), m_acc(reader.m_acc), m_bits(reader.m_bits), m_p(reader.m_p) {
            set_fast_end();
        }
        ~Held() { put_back(); }
        // Hands the buffer to the reader, and takes it back after the reader moved on.
        void put_back() {
            m_r.m_acc = m_acc;
            m_r.m_bits = m_bits;
            m_r.m_p = m_p;
        }
        void reload() {
            m_acc = m_r.m_acc;
            m_bits = m_r.m_bits;
            m_p = m_r.m_p;
            set_fast_end();
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

        // At least `need` bits in the buffer, up to 56 (32: the longest code with its value
        // bits). Where the
        // next eight bytes hold no 0xFF, the buffer is topped up to 56 or more bits without
        // a branch on how many it holds; the bits below those counted are then the stream's
        // next ones, which the next top-up writes again unchanged.
        void ensure(int need = 32) {
            if (reinterpret_cast<std::uintptr_t>(m_p) <= m_fast_end) {
                std::uint64_t word = 0;
                std::memcpy(&word, m_p, 8);
                word = __builtin_bswap64(word);
                const std::uint64_t inverted = ~word;
                if (((inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull) == 0) {
                    m_acc |= word >> m_bits;
                    m_p += (63 - m_bits) >> 3;
                    m_bits |= 56;
                    return;
                }
            }
            if (m_bits >= need) return;
            put_back();
            m_r.refill();
            reload();
        }
        [[nodiscard]] std::uint32_t peek(int n) const {
            return static_cast<std::uint32_t>(m_acc >> (64 - n));
        }
        void drop(int n) {
            m_acc <<= n;
            m_bits -= n;
        }
        // n of 1 ... 16 bits.
        std::uint32_t take(int n) {
            const std::uint32_t v = peek(n);
            drop(n);
            return v;
        }

      private:
        // The last place eight bytes can be read from in one, before the first one at a
        // marker; none once a marker is met.
        void set_fast_end() {
            m_fast_end = m_r.m_marker_hit || m_r.m_end - m_p < 8
                             ? 0
                             : reinterpret_cast<std::uintptr_t>(m_r.m_end - 8);
        }

        BitReader& m_r;
        std::uint64_t m_acc;
        int m_bits;
        const std::uint8_t* m_p;
        std::uintptr_t m_fast_end = 0;  // the address, 0 for none
    };

    [[gnu::noinline]] void refill() {
        // The stream's bits below those counted, from a top-up, would not line up with
        // bytes read one at a time.
        m_acc = m_bits == 0 ? 0 : m_acc & (~0ull << (64 - m_bits));
        while (m_bits <= 55) {
            if (m_marker_hit) {
                m_bits += 8;
                m_zero_bits += 8;
                continue;
            }
            if (m_end - m_p >= 8) {
                std::uint64_t word = 0;
                std::memcpy(&word, m_p, 8);
                word = __builtin_bswap64(word);
                const std::uint64_t inverted = ~word;
                const bool has_ff =
                    ((inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull) != 0;
                if (!has_ff) {
                    const int take = (63 - m_bits) >> 3;
                    m_acc |= (word >> (64 - 8 * take)) << (64 - m_bits - 8 * take);
                    m_bits += 8 * take;
                    m_p += take;
                    continue;
                }
            }
            if (m_p >= m_end) {
                m_marker_hit = true;
                m_marker = -1;
                continue;
            }
            std::uint8_t byte = *m_p;
            if (byte == 0xFF) {
                const std::uint8_t* q = m_p + 1;
                while (q < m_end && *q == 0xFF) ++q;
                if (q < m_end && *q == 0) {
                    m_p = q + 1;
                } else {
                    m_marker_hit = true;
                    m_marker = q < m_end ? *q : -1;
                    m_p = q < m_end ? q + 1 : m_end;
                    continue;
                }
            } else {
                ++m_p;
            }
            m_acc |= static_cast<std::uint64_t>(byte) << (56 - m_bits);
            m_bits += 8;
        }
    }
    // The marker that ends this stretch of entropy-coded data when at most the padding of
    // its last byte is left unread and none of the zero bits past it was used; -1 for the
    // end of the data, -2 when the stretch does not end cleanly there.
    int clean_end() {
        if (!m_marker_hit) {
            if (m_bits >= 8) return -2;
            // Only padding is left in the buffer; the marker must come next.
            if (m_p >= m_end || *m_p != 0xFF) return -2;
            const std::uint8_t* q = m_p + 1;
            while (q < m_end && *q == 0xFF) ++q;
            if (q >= m_end || *q == 0) return -2;
            m_marker = *q;
            m_p = q + 1;
            return m_marker;
        }
        if (m_bits < m_zero_bits || m_bits - m_zero_bits >= 8) return -2;
        return m_marker;
    }
    // Starts the stretch after a restart marker.
    void restart() {
        m_acc = 0;
        m_bits = 0;
        m_zero_bits = 0;
        m_marker_hit = false;
    }

  private:
    const std::uint8_t* m_p;
    const std::uint8_t* m_end;
    std::uint64_t m_acc = 0;  // the next bits, most significant first
    int m_bits = 0;           // at most 63, so that a top-up never shifts by 64
    int m_zero_bits = 0;      // zero bits past the marker held in m_acc
    bool m_marker_hit = false;
    int m_marker = -1;
};

// A code longer than kFastBits bits, as the library finds it; -1 for a code of more than
// 16 bits (the library warns and reads a zero there; this reader gives up).
int decode_slow(BitReader::Held& bits, const Huffman& h) {
    const std::uint32_t look = bits.peek(16);
    for (int l = kFastBits + 1; l <= 16; ++l) {
        const auto code = static_cast<std::int32_t>(look >> (16 - l));
        if (code <= h.maxcode[l]) {
            bits.drop(l);
            return h.symbols[(h.valoffset[l] + code) & 0xFF];
        }
    }
    return -1;
}

inline int decode(BitReader::Held& bits, const Huffman& h) {
    const std::uint16_t e = h.fast[bits.peek(kFastBits)];
    if (e != 0) {
        bits.drop(e >> 8);
        return e & 0xFF;
    }
    return decode_slow(bits, h);
}

inline int extend(std::uint32_t v, int s) {
    return v < (1u << (s - 1)) ? static_cast<int>(v) - (1 << s) + 1 : static_cast<int>(v);
}

// Reads past a block's AC coefficients, as the library does for a block of which only
// the average is needed (a run past the block ends it).
[[gnu::always_inline]] inline bool skip_ac(BitReader::Held& bits, const Huffman& h) {
    for (int k = 1; k < 64;) {
        bits.ensure();
        const std::uint32_t e = h.skip[bits.peek(kSkipBits)];
        if (e != 0) {
            // Both codes when the prefix holds both, unless the first one ends the block by its
            // run (rare: that check is left to the branch predictor, out of the bits' path).
            // Shifting by 12 where bit 24 is set, without a branch on it.
            std::uint32_t step = e >> (((e >> 22) & 4) * 3);
            if (k + static_cast<int>((e >> 5) & 63) >= 64) [[unlikely]]
                step = e;
            bits.drop(static_cast<int>(step & 31));
            if ((step & (1u << 11)) != 0) break;
            k += static_cast<int>((step >> 5) & 63);
            continue;
        }
        const int sym = decode(bits, h);
        if (sym < 0) return false;
        const int r = sym >> 4;
        const int s = sym & 15;
        if (s != 0) {
            k += r;
            bits.drop(s);
        } else {
            if (r != 15) break;
            k += 15;
        }
        ++k;
    }
    return true;
}

// Reads a block's AC coefficients into `block` (natural order, zeroed by the caller).
[[gnu::always_inline]] inline bool read_ac(BitReader::Held& bits, const Huffman& h,
                                           std::int16_t* block, bool& wrote) {
    for (int k = 1; k < 64; ++k) {
        bits.ensure();
        const std::uint32_t e = h.values[bits.peek(kSkipBits)];
        if (e != 0) {
            bits.drop(static_cast<int>(e & 31));
            if ((e & (1u << 10)) != 0) break;
            k += static_cast<int>((e >> 5) & 15);
            if ((e & (1u << 9)) == 0) {
                block[kNaturalOrder[k]] = static_cast<std::int16_t>(e >> 16);
                wrote = true;
            }
            continue;
        }
        const int sym = decode(bits, h);
        if (sym < 0) return false;
        const int r = sym >> 4;
        const int s = sym & 15;
        if (s != 0) {
            k += r;
            block[kNaturalOrder[k]] = static_cast<std::int16_t>(extend(bits.take(s), s));
            wrote = true;
        } else {
            if (r != 15) break;
            k += 15;
        }
    }
    return true;
}

// A block of which only the average is needed: the difference of its DC coefficient to the
// last one, its other coefficients read past.
[[gnu::always_inline]] inline bool average_block(BitReader::Held& bits, const Huffman& dc,
                                                 const Huffman& ac, int& diff) {
    bits.ensure();
    const int s = decode(bits, dc);
    if (s < 0) return false;
    diff = s == 0 ? 0 : extend(bits.take(s), s);
    return skip_ac(bits, ac);
}

// A whole block: the DC difference, and the AC coefficients into `block` (natural order,
// zeroed by the caller); `wrote` tells whether any AC coefficient was written.
[[gnu::always_inline]] inline bool whole_block(BitReader::Held& bits, const Huffman& dc,
                                               const Huffman& ac, int& diff, std::int16_t* block,
                                               bool& wrote) {
    bits.ensure();
    const int s = decode(bits, dc);
    if (s < 0) return false;
    diff = s == 0 ? 0 : extend(bits.take(s), s);
    wrote = false;
    return read_ac(bits, ac, block, wrote);
}

// The library's output of a sample after its inverse transform: the value taken modulo
// 1024 as a signed number, moved up by 128 and clamped to a byte.
inline std::uint8_t range_limit(int x) {
    int v = x & 1023;
    if (v >= 512) v -= 1024;
    return static_cast<std::uint8_t>(std::clamp(v + 128, 0, 255));
}

// The 1x1 transform of a block: its DC coefficient dequantized and scaled by 1/8, rounded.
inline std::uint8_t idct_1x1(int dc, std::uint16_t quant) {
    const int dcval = static_cast<int>(static_cast<std::int16_t>(dc)) * quant;
    return range_limit((dcval + 4) >> 3);
}

// The library's 2x2 reduced transform of one block (its integer arithmetic, column pass
// then row pass, reading the odd rows and columns). False where a value leaves the 16-bit
// range: the library's vector code and its plain C code can part there, and this reader
// does not guess which one ran.
bool idct_2x2(const std::int16_t* in, const std::uint16_t* q, std::uint8_t out[4]) {
    constexpr std::int64_t k0720 = 5906, k0850 = 6967, k1272 = 10426, k3624 = 29692;
    const auto in_16 = [](std::int64_t v) { return v >= -32768 && v <= 32767; };
    std::int64_t ws[2][8] = {};
    for (int c : {0, 1, 3, 5, 7}) {
        const std::int64_t d0 = static_cast<std::int64_t>(in[c]) * q[c];
        if (!in_16(d0)) return false;
        // A column without odd terms gives d0 << 2 either way; the multiplications are left
        // out, as the library leaves them out.
        if ((in[8 + c] | in[24 + c] | in[40 + c] | in[56 + c]) == 0) {
            ws[0][c] = ws[1][c] = d0 * 4;
        } else {
            const std::int64_t d1 = static_cast<std::int64_t>(in[8 + c]) * q[8 + c];
            const std::int64_t d3 = static_cast<std::int64_t>(in[24 + c]) * q[24 + c];
            const std::int64_t d5 = static_cast<std::int64_t>(in[40 + c]) * q[40 + c];
            const std::int64_t d7 = static_cast<std::int64_t>(in[56 + c]) * q[56 + c];
            if (!in_16(d1) || !in_16(d3) || !in_16(d5) || !in_16(d7)) return false;
            const std::int64_t tmp10 = d0 * (1 << 15);
            const std::int64_t tmp0 = d7 * -k0720 + d5 * k0850 + d3 * -k1272 + d1 * k3624;
            ws[0][c] = (tmp10 + tmp0 + (1 << 12)) >> 13;
            ws[1][c] = (tmp10 - tmp0 + (1 << 12)) >> 13;
        }
        if (!in_16(ws[0][c]) || !in_16(ws[1][c])) return false;
    }
    for (int r = 0; r < 2; ++r) {
        const std::int64_t* w = ws[r];
        const std::int64_t tmp10 = w[0] * (1 << 15);
        const std::int64_t tmp0 = w[7] * -k0720 + w[5] * k0850 + w[3] * -k1272 + w[1] * k3624;
        const std::int64_t a = (tmp10 + tmp0 + (1 << 19)) >> 20;
        const std::int64_t b = (tmp10 - tmp0 + (1 << 19)) >> 20;
        if (a < -512 || a > 511 || b < -512 || b > 511) return false;
        out[r * 2] = range_limit(static_cast<int>(a));
        out[r * 2 + 1] = range_limit(static_cast<int>(b));
    }
    return true;
}

// idct_2x2 of a block whose AC coefficients are all zero: the same arithmetic with the
// zero terms left out (the library's own shortcut), four equal samples.
bool idct_2x2_dc(int dc, std::uint16_t quant, std::uint8_t out[4]) {
    const std::int64_t d0 = static_cast<std::int64_t>(static_cast<std::int16_t>(dc)) * quant;
    if (d0 < -32768 || d0 > 32767) return false;
    const std::int64_t a = (d0 * 4 + 16) >> 5;
    if (a < -512 || a > 511) return false;
    out[0] = out[1] = out[2] = out[3] = range_limit(static_cast<int>(a));
    return true;
}

// The library's YCbCr to RGB tables (16-bit fixed point, each rounded to the nearest).
struct ColourTables {
    std::array<int, 256> cr_r{}, cb_b{};
    std::array<std::int32_t, 256> cr_g{}, cb_g{};
    ColourTables() {
        constexpr std::int32_t half = 1 << 15;
        const auto fix = [](double v) { return static_cast<std::int32_t>(v * 65536.0 + 0.5); };
        for (int i = 0; i < 256; ++i) {
            const int x = i - 128;
            cr_r[i] = (fix(1.40200) * x + half) >> 16;
            cb_b[i] = (fix(1.77200) * x + half) >> 16;
            cr_g[i] = -fix(0.71414) * x;
            cb_g[i] = -fix(0.34414) * x + half;
        }
    }
};

const ColourTables& colour_tables() {
    static const ColourTables t;
    return t;
}

inline std::uint8_t clamp_byte(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

struct Component {
    int id = 0;
    int h = 1;
    int v = 1;
    int quant = 0;
    int dc_table = 0;
    int ac_table = 0;
};

}  // namespace

std::optional<PixelImage> decode_eighth_scale(std::span<const std::uint8_t> jpeg) {
    const std::uint8_t* const data = jpeg.data();
    const std::size_t size = jpeg.size();
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return std::nullopt;

    std::array<RawTable, 4> dc_raw, ac_raw;
    std::array<std::array<std::uint16_t, 64>, 4> quant{};  // natural order
    std::array<bool, 4> quant_defined{};
    std::array<Component, 3> comps;
    bool saw_frame = false;
    bool saw_jfif = false;
    std::uint32_t width = 0, height = 0;
    unsigned restart_interval = 0;
    std::size_t pos = 2;
    std::size_t scan_at = 0;
    while (scan_at == 0) {
        // Every segment starts right at its marker: stray bytes would be the library's
        // warning, not a file this reader takes.
        if (pos + 4 > size || data[pos] != 0xFF) return std::nullopt;
        while (pos < size && data[pos] == 0xFF) ++pos;
        if (pos + 3 > size) return std::nullopt;
        const std::uint8_t marker = data[pos++];
        // Markers without a length (TEM, RSTn, SOI, EOI) do not belong in a header.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) return std::nullopt;
        const std::size_t len = be16(data + pos);
        if (len < 2 || pos + len > size) return std::nullopt;
        const std::uint8_t* body = data + pos + 2;
        const std::size_t n = len - 2;
        switch (marker) {
            case 0xC0:
            case 0xC1: {
                if (saw_frame || n != 6 + 3 * 3 || body[0] != 8 || body[5] != 3)
                    return std::nullopt;
                height = be16(body + 1);
                width = be16(body + 3);
                if (width == 0 || height == 0 || !within_pixel_budget(width, height))
                    return std::nullopt;
                for (int c = 0; c < 3; ++c) {
                    comps[c].id = body[6 + 3 * c];
                    comps[c].h = body[7 + 3 * c] >> 4;
                    comps[c].v = body[7 + 3 * c] & 15;
                    comps[c].quant = body[8 + 3 * c];
                    if (comps[c].quant > 3) return std::nullopt;
                }
                const bool chroma_single =
                    comps[1].h == 1 && comps[1].v == 1 && comps[2].h == 1 && comps[2].v == 1;
                const bool luma_ok =
                    comps[0].h >= 1 && comps[0].h <= 2 && comps[0].v >= 1 && comps[0].v <= 2;
                if (!chroma_single || !luma_ok) return std::nullopt;
                saw_frame = true;
                break;
            }
            case 0xC4: {
                std::size_t at = 0;
                while (at < n) {
                    if (at + 17 > n) return std::nullopt;
                    const int cls = body[at] >> 4;
                    const int id = body[at] & 15;
                    if (cls > 1 || id > 3) return std::nullopt;
                    RawTable t;
                    t.defined = true;
                    for (int l = 1; l <= 16; ++l) {
                        t.counts[l] = body[at + l];
                        t.total += t.counts[l];
                    }
                    if (t.total > 256 || at + 17 + t.total > n) return std::nullopt;
                    std::memcpy(t.symbols.data(), body + at + 17, t.total);
                    (cls == 0 ? dc_raw : ac_raw)[id] = t;
                    at += 17 + t.total;
                }
                break;
            }
            case 0xDB: {
                std::size_t at = 0;
                while (at < n) {
                    const int precision = body[at] >> 4;
                    const int id = body[at] & 15;
                    if (precision > 1 || id > 3) return std::nullopt;
                    const std::size_t bytes = precision == 0 ? 64 : 128;
                    if (at + 1 + bytes > n) return std::nullopt;
                    for (int i = 0; i < 64; ++i) {
                        const std::uint16_t v =
                            precision == 0 ? body[at + 1 + i] : be16(body + at + 1 + 2 * i);
                        if (v > 32767) return std::nullopt;
                        quant[id][kNaturalOrder[i]] = v;
                    }
                    quant_defined[id] = true;
                    at += 1 + bytes;
                }
                break;
            }
            case 0xDD:
                if (n != 2) return std::nullopt;
                restart_interval = be16(body);
                break;
            case 0xE0:
                if (n >= 14 && std::memcmp(body, "JFIF\0", 5) == 0) saw_jfif = true;
                break;
            case 0xE2:
                // An ICC profile is handed on with the pixels; the library's reader does that.
                if (n >= 12 && std::memcmp(body, "ICC_PROFILE\0", 12) == 0) return std::nullopt;
                break;
            case 0xEE:
                // Adobe's marker chooses the colour transform; left to the library.
                if (n >= 5 && std::memcmp(body, "Adobe", 5) == 0) return std::nullopt;
                break;
            case 0xDA: {
                if (!saw_frame || n != 1 + 3 * 2 + 3 || body[0] != 3) return std::nullopt;
                for (int c = 0; c < 3; ++c) {
                    if (body[1 + 2 * c] != comps[c].id) return std::nullopt;
                    comps[c].dc_table = body[2 + 2 * c] >> 4;
                    comps[c].ac_table = body[2 + 2 * c] & 15;
                    if (comps[c].dc_table > 3 || comps[c].ac_table > 3) return std::nullopt;
                }
                if (body[7] != 0 || body[8] != 63 || body[9] != 0) return std::nullopt;
                scan_at = pos + len;
                break;
            }
            default:
                // Any other coding (progressive, lossless, arithmetic), a second image kind.
                if (marker >= 0xC0 && marker <= 0xCF) return std::nullopt;
                break;
        }
        pos += len;
    }
    // The component ids of an RGB file without a JFIF marker.
    if (!saw_jfif && comps[0].id == 'R' && comps[1].id == 'G' && comps[2].id == 'B')
        return std::nullopt;
    // The ids must differ for the library to tell its components apart.
    if (comps[0].id == comps[1].id || comps[0].id == comps[2].id || comps[1].id == comps[2].id)
        return std::nullopt;

    // 40 KB of look-ups each: kept off the stack of the thread that decodes.
    const auto tables = std::make_unique<std::array<Huffman, 6>>();
    Huffman* const dc_h = tables->data();
    Huffman* const ac_h = dc_h + 3;
    for (int c = 0; c < 3; ++c) {
        if (!quant_defined[comps[c].quant]) return std::nullopt;
        if (!build_huffman(dc_raw[comps[c].dc_table], true, dc_h[c]) ||
            !build_huffman(ac_raw[comps[c].ac_table], false, ac_h[c]))
            return std::nullopt;
    }

    // An MCU of h x v brightness blocks gives h x v pixels. In 4:2:0 the library decodes
    // each colour block to 2 x 2 pixels by its 2x2 transform; otherwise each colour block
    // gives its average, which the library repeats over the MCU's pixels (it upsamples
    // without smoothing at this scale).
    const int mcu_w = comps[0].h;
    const int mcu_h = comps[0].v;
    const bool colour_2x2 = mcu_w == 2 && mcu_h == 2;
    const std::uint32_t out_w = (width + 7) / 8;
    const std::uint32_t out_h = (height + 7) / 8;
    const std::uint32_t mcus_x = (width + 8 * mcu_w - 1) / (8 * mcu_w);
    const std::uint32_t mcus_y = (height + 8 * mcu_h - 1) / (8 * mcu_h);
    const std::size_t plane_w = static_cast<std::size_t>(mcus_x) * mcu_w;
    const std::size_t plane_h = static_cast<std::size_t>(mcus_y) * mcu_h;
    // The colour planes: a sample for each pixel in 4:2:0, else one for each MCU.
    const int colour_shift_x = colour_2x2 ? 0 : mcu_w - 1;
    const int colour_shift_y = colour_2x2 ? 0 : mcu_h - 1;
    const std::size_t colour_w = colour_2x2 ? plane_w : mcus_x;
    const std::size_t colour_h = colour_2x2 ? plane_h : mcus_y;
    // Every sample of the planes is written by its block before it is read.
    const auto planes =
        std::make_unique_for_overwrite<std::uint8_t[]>(plane_w * plane_h + 2 * colour_w * colour_h);
    std::uint8_t* const y_plane = planes.get();
    std::uint8_t* const cb_plane = y_plane + plane_w * plane_h;
    std::uint8_t* const cr_plane = cb_plane + colour_w * colour_h;

    const std::uint16_t q_y = quant[comps[0].quant][0];
    const std::uint16_t q_cb = quant[comps[1].quant][0];
    const std::uint16_t q_cr = quant[comps[2].quant][0];
    BitReader reader(data + scan_at, data + size);
    // The bit buffer stays in registers over the whole scan; the reader has it at restarts.
    BitReader::Held bits(reader);
    int pred[3] = {0, 0, 0};
    unsigned to_restart = restart_interval;
    int next_restart = 0;
    alignas(16) std::int16_t block[64] = {};
    // The DC sum the library keeps is an int; it stops where that would overflow.
    const auto add_dc = [](int& p, int diff) {
        const long long sum = static_cast<long long>(p) + diff;
        if (sum > 0x7FFFFFFF || sum < -0x7FFFFFFF - 1) return false;
        p = static_cast<int>(sum);
        return true;
    };
    for (std::uint32_t my = 0; my < mcus_y; ++my) {
        for (std::uint32_t mx = 0; mx < mcus_x; ++mx) {
            if (restart_interval != 0) {
                if (to_restart == 0) {
                    bits.put_back();
                    if (reader.clean_end() != 0xD0 + next_restart) return std::nullopt;
                    next_restart = (next_restart + 1) & 7;
                    reader.restart();
                    bits.reload();
                    pred[0] = pred[1] = pred[2] = 0;
                    to_restart = restart_interval;
                }
                --to_restart;
            }
            const std::size_t x0 = static_cast<std::size_t>(mx) * mcu_w;
            const std::size_t y0 = static_cast<std::size_t>(my) * mcu_h;
            for (int by = 0; by < mcu_h; ++by)
                for (int bx = 0; bx < mcu_w; ++bx) {
                    int diff = 0;
                    if (!average_block(bits, dc_h[0], ac_h[0], diff) || !add_dc(pred[0], diff))
                        return std::nullopt;
                    y_plane[(y0 + by) * plane_w + x0 + bx] = idct_1x1(pred[0], q_y);
                }
            for (int c = 1; c < 3; ++c) {
                std::uint8_t* plane = c == 1 ? cb_plane : cr_plane;
                int diff = 0;
                if (!colour_2x2) {
                    if (!average_block(bits, dc_h[c], ac_h[c], diff) || !add_dc(pred[c], diff))
                        return std::nullopt;
                    plane[my * colour_w + mx] = idct_1x1(pred[c], c == 1 ? q_cb : q_cr);
                    continue;
                }
                // The block is all zeros between uses; only one that got AC coefficients is
                // cleared again.
                bool wrote = false;
                if (!whole_block(bits, dc_h[c], ac_h[c], diff, block, wrote) ||
                    !add_dc(pred[c], diff))
                    return std::nullopt;
                std::uint8_t px[4];
                if (wrote) {
                    block[0] = static_cast<std::int16_t>(pred[c]);
                    const bool ok = idct_2x2(block, quant[comps[c].quant].data(), px);
                    std::memset(block, 0, sizeof block);
                    if (!ok) return std::nullopt;
                } else if (!idct_2x2_dc(pred[c], quant[comps[c].quant][0], px)) {
                    return std::nullopt;
                }
                plane[y0 * plane_w + x0] = px[0];
                plane[y0 * plane_w + x0 + 1] = px[1];
                plane[(y0 + 1) * plane_w + x0] = px[2];
                plane[(y0 + 1) * plane_w + x0 + 1] = px[3];
            }
        }
    }
    // The scan ends at the end of the image, as the library expects before it finishes.
    bits.put_back();
    if (reader.clean_end() != 0xD9) return std::nullopt;

    const ColourTables& t = colour_tables();
    PixelImage image;
    image.width = out_w;
    image.height = out_h;
    image.components = 3;
    image.pixels.resize(static_cast<std::size_t>(out_w) * out_h * 3);
    std::uint8_t* out = image.pixels.data();
    for (std::uint32_t y = 0; y < out_h; ++y) {
        const std::uint8_t* yr = y_plane + y * plane_w;
        const std::uint8_t* cbr = cb_plane + (y >> colour_shift_y) * colour_w;
        const std::uint8_t* crr = cr_plane + (y >> colour_shift_y) * colour_w;
        for (std::uint32_t x = 0; x < out_w; ++x) {
            const int yy = yr[x];
            const int cb = cbr[x >> colour_shift_x];
            const int cr = crr[x >> colour_shift_x];
            *out++ = clamp_byte(yy + t.cr_r[cr]);
            *out++ = clamp_byte(yy + ((t.cb_g[cb] + t.cr_g[cr]) >> 16));
            *out++ = clamp_byte(yy + t.cb_b[cb]);
        }
    }
    return image;
}

}  // namespace tavo::jaypeg
