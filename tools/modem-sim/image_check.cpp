/*
 * Finds where a padded image really ends by comparing MD5 digests of its possible lengths with the
 * given checksum. The bytes common to all candidates are hashed once, and each candidate continues
 * from a copy of that state.
 */
#include "image_check.h"

#include "xmodem.h"

#include <memory>
#include <openssl/evp.h>
#include <stdexcept>

namespace mf::sim {

namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

DigestContext new_md5_context()
{
    DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("libcrypto cannot compute MD5");
    }
    return context;
}

std::string finish_hex(EVP_MD_CTX *context)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // This ends the context: it cannot take more data until it is initialised again or copied
    // over.
    EVP_DigestFinal_ex(context, digest, &length);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xa7 becomes "a7".
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

// Only `given` is folded to lower case; `computed` must already be.
bool same_hex(std::string_view computed, std::string_view given)
{
    if (computed.size() != given.size()) {
        return false;
    }
    for (std::size_t i = 0; i < given.size(); ++i) {
        char c = given[i];
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != computed[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string md5_hex(const std::uint8_t *data, std::size_t size)
{
    DigestContext context = new_md5_context();
    EVP_DigestUpdate(context.get(), data, size);
    return finish_hex(context.get());
}

std::optional<std::size_t> match_image(const std::uint8_t *data, std::size_t size, std::string_view checksum)
{
    std::size_t run = 0;
    // `run < size` guards the index, which would wrap below zero for empty or all-pad data.
    while (run < 127 && run < size && data[size - 1 - run] == XMODEM_PAD) {
        ++run;
    }
    // The digest of the part every candidate shares is computed once; each candidate only adds its tail.
    const std::size_t common = size - run;
    DigestContext shared = new_md5_context();
    EVP_DigestUpdate(shared.get(), data, common);
    DigestContext candidate = new_md5_context();
    // Longest first: with 1024 bytes and a run of 3, the lengths tried are 1024, 1023, 1022 and
    // 1021, with 3, 2, 1 and 0 bytes added to the common 1021. Empty data still gets one try.
    for (std::size_t removed = 0; removed <= run; ++removed) {
        const std::size_t length = size - removed;
        // A copy, because finishing the digest would use up the shared state that the next
        // candidate needs.
        EVP_MD_CTX_copy_ex(candidate.get(), shared.get());
        EVP_DigestUpdate(candidate.get(), data + common, length - common);
        if (same_hex(finish_hex(candidate.get()), checksum)) {
            return length;
        }
    }
    return std::nullopt;
}

} // namespace mf::sim
