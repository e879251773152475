// What the fuzzers share: checks that abort with their place and condition (and a
// message), and a reader that hands out the input's bytes (zeros once it is used up).
#ifndef QUARNEL_FUZZ_FUZZ_INPUT_H
#define QUARNEL_FUZZ_FUZZ_INPUT_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#define CHECK(cond)                                                                   \
    do {                                                                              \
        if (!(cond)) {                                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                  \
        }                                                                             \
    } while (0)

#define CHECK_MSG(cond, ...)                                                           \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);   \
            fprintf(stderr, __VA_ARGS__);                                              \
            fputc('\n', stderr);                                                       \
            abort();                                                                   \
        }                                                                              \
    } while (0)

namespace fuzzinput {

class Input {
public:
    Input(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    size_t left() const { return (size_t)(end_ - p_); }
    bool empty() const { return p_ >= end_; }
    uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    int small(int n) { return byte() % n; }
    uint16_t u16() { return (uint16_t)(byte() | (byte() << 8)); }
    int32_t i32() { return (int32_t)((uint32_t)u16() | ((uint32_t)u16() << 16)); }
    std::vector<uint8_t> bytes(size_t n) {
        n = n < left() ? n : left();
        std::vector<uint8_t> v(p_, p_ + n);
        p_ += n;
        return v;
    }
    // A short string over a small alphabet, so that keys and names collide,
    // share prefixes and carry high bytes.
    std::string word(const char *alphabet, size_t max_len) {
        size_t n = byte() % (max_len + 1);
        size_t k = strlen(alphabet);
        std::string s;
        for (size_t i = 0; i < n; i++) s += alphabet[byte() % k];
        return s;
    }

private:
    const uint8_t *p_;
    const uint8_t *end_;
};

}  // namespace fuzzinput

#endif
