// libFuzzer target: signed key-value files. The input is the file, or with
// the first byte's low bit set a public key blob (its length in the second
// byte) before the file. The target signs nothing, so no input may ever be
// accepted by the keys the library trusts; a fuzzed key blob is read without
// a crash. Entries that load write back (key=value lines) and load again to
// the same entries.
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/kv_file.h>
#include <mirn-rpt/data/kv_keys.h>

#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 65536)
        return 0;
    const std::string input(reinterpret_cast<const char *>(data), size);
    std::string key_blob;
    std::string text = input.substr(1);
    if (data[0] & 1) {
        const std::size_t key_size = data[1];
        key_blob = input.substr(2, key_size);
        text = input.size() > 2 + key_size ? input.substr(2 + key_size) : std::string();
    }
    const bool with_payload = (data[0] & 2) != 0;

    std::map<std::string, std::string> entries;
    std::string payload;
    try {
        mirn::kv_load_content(text, entries, with_payload ? &payload : nullptr);
    } catch (const mirn::exception &) {
        return 0;
    }
    const std::string *checked = with_payload ? &payload : nullptr;
#ifndef QEL_DEVELOPMENT_KEYS
    // A development build also trusts the test key, which the seeds use.
    QEL_FUZZ_CHECK(!mirn::kv_verify_trusted(entries, checked));
#endif
    QEL_FUZZ_CHECK(!mirn::kv_verify(mirn::kv_production_key(), entries, checked));
    (void)mirn::kv_verify(key_blob, entries, checked);

    std::map<std::string, std::string> again;
    mirn::kv_load_content(join_map(entries), again);
    QEL_FUZZ_CHECK(again == entries);
    return 0;
}
