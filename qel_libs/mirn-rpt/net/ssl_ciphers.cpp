/*
 * Turns a cipher string into suite numbers by bit-set arithmetic over a constant table. Each
 * suite's keyword set is computed from its name, so a word of the string becomes a 64-bit set of
 * table positions. The parser walks the string once, left to right, and applies each word at once
 * to a suite_list, which keeps the ordered result and remembers what was removed; the outcome
 * therefore depends on word order. At the end the positions left in the list are translated to
 * suite numbers. Table order doubles as the strength ranking, so moving a row changes results.
 */
#include "ssl_ciphers.h"

#include <cstdint>
#include <string_view>

namespace mirn {
namespace {

using std::string_view;

// The keywords, each a bit of an entry's keyword set.
enum keyword : int {
    // Each value is both a bit number in a keyword set and the index of its text in keyword_names,
    // so the two lists must keep the same order.
    k_DH, k_AES, k_ALL, k_DHE, k_EDH, k_MD5, k_PSK, k_RC4, k_RSA, k_SHA,
    k_3DES, k_ECDH, k_FIPS, k_HIGH, k_NULL, k_SHA1, k_aPSK, k_aRSA, k_kDHE, k_kEDH, k_kPSK, k_kRSA,
    k_ECDHE, k_ECDSA, k_EECDH, k_SSLv3, k_TLSv1, k_aECDH, k_eNULL, k_kECDH,
    k_AES128, k_AES256, k_AESGCM, k_MEDIUM, k_SHA256, k_SHA384, k_aECDSA, k_kECDHE, k_kECDHe, k_kECDHr,
    k_kEECDH,
    k_TLSv1_2, k_CAMELLIA, k_CAMELLIA128, k_CAMELLIA256, k_COMPLEMENTOFALL,
    keyword_count
};
// Stops the build when a keyword is added or dropped here alone. A name missing from the array
// would leave an empty view, which an empty word would then match.
static_assert(keyword_count == 46);

constexpr string_view keyword_names[keyword_count] = {
    "DH", "AES", "ALL", "DHE", "EDH", "MD5", "PSK", "RC4", "RSA", "SHA",
    "3DES", "ECDH", "FIPS", "HIGH", "NULL", "SHA1", "aPSK", "aRSA", "kDHE", "kEDH", "kPSK", "kRSA",
    "ECDHE", "ECDSA", "EECDH", "SSLv3", "TLSv1", "aECDH", "eNULL", "kECDH",
    "AES128", "AES256", "AESGCM", "MEDIUM", "SHA256", "SHA384", "aECDSA", "kECDHE", "kECDHe", "kECDHr",
    "kEECDH",
    "TLSv1.2", "CAMELLIA", "CAMELLIA128", "CAMELLIA256", "COMPLEMENTOFALL",
};

// The one must be 64 bits wide: k_AES256 is already 31, and the later keywords do not fit an int.
constexpr uint64_t bit(keyword k) { return uint64_t(1) << k; }

constexpr bool contains(string_view s, string_view part) { return s.find(part) != string_view::npos; }

// Keyword membership follows from the suite's name.
constexpr uint64_t keywords_of(string_view name)
{
    uint64_t k = 0;
    // The hyphen that ends each prefix keeps "ECDH-RSA-" from matching an "ECDHE-RSA-" name. The
    // last branch takes names without a key exchange prefix, such as "AES256-SHA" or "NULL-MD5",
    // and is the one place that sets k_RSA; so the word "RSA" leaves out ECDHE-RSA suites, while
    // "aRSA" includes them.
    if (name.starts_with("ECDHE-RSA-"))
        k |= bit(k_ECDH) | bit(k_ECDHE) | bit(k_EECDH) | bit(k_kECDHE) | bit(k_kEECDH) | bit(k_aRSA);
    else if (name.starts_with("ECDHE-ECDSA-"))
        k |= bit(k_ECDH) | bit(k_ECDHE) | bit(k_ECDSA) | bit(k_EECDH) | bit(k_kECDHE) | bit(k_kEECDH) |
             bit(k_aECDSA);
    else if (name.starts_with("DHE-RSA-") || name.starts_with("EDH-RSA-"))
        k |= bit(k_DH) | bit(k_DHE) | bit(k_EDH) | bit(k_kDHE) | bit(k_kEDH) | bit(k_aRSA);
    else if (name.starts_with("ECDH-RSA-"))
        k |= bit(k_ECDH) | bit(k_aECDH) | bit(k_kECDH) | bit(k_kECDHr);
    else if (name.starts_with("ECDH-ECDSA-"))
        k |= bit(k_ECDH) | bit(k_aECDH) | bit(k_kECDH) | bit(k_kECDHe);
    else if (name.starts_with("PSK-"))
        k |= bit(k_PSK) | bit(k_aPSK) | bit(k_kPSK);
    else
        k |= bit(k_RSA) | bit(k_aRSA) | bit(k_kRSA);

    const bool gcm = contains(name, "-GCM-");
    if (contains(name, "AES256"))
        k |= bit(k_AES) | bit(k_AES256) | bit(k_HIGH) | bit(k_FIPS) | (gcm ? bit(k_AESGCM) : 0);
    else if (contains(name, "AES128"))
        k |= bit(k_AES) | bit(k_AES128) | bit(k_HIGH) | bit(k_FIPS) | (gcm ? bit(k_AESGCM) : 0);
    else if (contains(name, "CAMELLIA256"))
        k |= bit(k_CAMELLIA) | bit(k_CAMELLIA256) | bit(k_HIGH);
    else if (contains(name, "CAMELLIA128"))
        k |= bit(k_CAMELLIA) | bit(k_CAMELLIA128) | bit(k_HIGH);
    else if (contains(name, "RC4"))
        k |= bit(k_RC4) | bit(k_MEDIUM);
    else if (contains(name, "DES-CBC3") || contains(name, "3DES"))
        k |= bit(k_3DES) | bit(k_MEDIUM) | bit(k_FIPS);

    // ALL and COMPLEMENTOFALL split the table in two: the 7 NULL suites get the second, the other
    // 56 the first.
    const bool null = contains(name, "NULL");
    k |= null ? bit(k_NULL) | bit(k_eNULL) | bit(k_COMPLEMENTOFALL) : bit(k_ALL);

    // GCM is tested first, so "ECDHE-RSA-AES256-GCM-SHA384" does not get k_SHA384; the word
    // "SHA384" selects just the suites without GCM.
    if (gcm)
        k |= bit(k_TLSv1_2);
    else if (name.ends_with("-SHA384"))
        k |= bit(k_SHA384) | bit(k_TLSv1_2);
    else if (name.ends_with("-SHA256"))
        k |= bit(k_SHA256) | bit(k_TLSv1_2);
    else if (name.ends_with("-SHA"))
        k |= bit(k_SHA) | bit(k_SHA1) | bit(k_SSLv3) | bit(k_TLSv1);
    else if (name.ends_with("-MD5"))
        k |= bit(k_MD5) | bit(k_SSLv3) | bit(k_TLSv1);
    return k;
}

struct suite_entry {
    uint32_t id;
    string_view name;
    uint64_t keywords;
};

// Takes the name once for both fields, so that a row's keywords cannot drift from its name.
#define SUITE(id, name) {id, name, keywords_of(name)}
constexpr suite_entry suites[] = {
    SUITE(0xC030, "ECDHE-RSA-AES256-GCM-SHA384"), SUITE(0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384"),
    SUITE(0xC028, "ECDHE-RSA-AES256-SHA384"), SUITE(0xC024, "ECDHE-ECDSA-AES256-SHA384"),
    SUITE(0xC014, "ECDHE-RSA-AES256-SHA"), SUITE(0xC00A, "ECDHE-ECDSA-AES256-SHA"),
    SUITE(0x009F, "DHE-RSA-AES256-GCM-SHA384"), SUITE(0x006B, "DHE-RSA-AES256-SHA256"),
    SUITE(0x0039, "DHE-RSA-AES256-SHA"), SUITE(0x0088, "DHE-RSA-CAMELLIA256-SHA"),
    SUITE(0xC032, "ECDH-RSA-AES256-GCM-SHA384"), SUITE(0xC02E, "ECDH-ECDSA-AES256-GCM-SHA384"),
    SUITE(0xC02A, "ECDH-RSA-AES256-SHA384"), SUITE(0xC026, "ECDH-ECDSA-AES256-SHA384"),
    SUITE(0xC00F, "ECDH-RSA-AES256-SHA"), SUITE(0xC005, "ECDH-ECDSA-AES256-SHA"),
    SUITE(0x009D, "AES256-GCM-SHA384"), SUITE(0x003D, "AES256-SHA256"),
    SUITE(0x0035, "AES256-SHA"), SUITE(0x0084, "CAMELLIA256-SHA"),
    SUITE(0x008D, "PSK-AES256-CBC-SHA"), SUITE(0xC02F, "ECDHE-RSA-AES128-GCM-SHA256"),
    SUITE(0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256"), SUITE(0xC027, "ECDHE-RSA-AES128-SHA256"),
    SUITE(0xC023, "ECDHE-ECDSA-AES128-SHA256"), SUITE(0xC013, "ECDHE-RSA-AES128-SHA"),
    SUITE(0xC009, "ECDHE-ECDSA-AES128-SHA"), SUITE(0x009E, "DHE-RSA-AES128-GCM-SHA256"),
    SUITE(0x0067, "DHE-RSA-AES128-SHA256"), SUITE(0x0033, "DHE-RSA-AES128-SHA"),
    SUITE(0x0045, "DHE-RSA-CAMELLIA128-SHA"), SUITE(0xC031, "ECDH-RSA-AES128-GCM-SHA256"),
    SUITE(0xC02D, "ECDH-ECDSA-AES128-GCM-SHA256"), SUITE(0xC029, "ECDH-RSA-AES128-SHA256"),
    SUITE(0xC025, "ECDH-ECDSA-AES128-SHA256"), SUITE(0xC00E, "ECDH-RSA-AES128-SHA"),
    SUITE(0xC004, "ECDH-ECDSA-AES128-SHA"), SUITE(0x009C, "AES128-GCM-SHA256"),
    SUITE(0x003C, "AES128-SHA256"), SUITE(0x002F, "AES128-SHA"),
    SUITE(0x0041, "CAMELLIA128-SHA"), SUITE(0x008C, "PSK-AES128-CBC-SHA"),
    SUITE(0xC011, "ECDHE-RSA-RC4-SHA"), SUITE(0xC007, "ECDHE-ECDSA-RC4-SHA"),
    SUITE(0xC00C, "ECDH-RSA-RC4-SHA"), SUITE(0xC002, "ECDH-ECDSA-RC4-SHA"),
    SUITE(0x0005, "RC4-SHA"), SUITE(0x0004, "RC4-MD5"),
    SUITE(0x008A, "PSK-RC4-SHA"), SUITE(0xC012, "ECDHE-RSA-DES-CBC3-SHA"),
    SUITE(0xC008, "ECDHE-ECDSA-DES-CBC3-SHA"), SUITE(0x0016, "EDH-RSA-DES-CBC3-SHA"),
    SUITE(0xC00D, "ECDH-RSA-DES-CBC3-SHA"), SUITE(0xC003, "ECDH-ECDSA-DES-CBC3-SHA"),
    SUITE(0x000A, "DES-CBC3-SHA"), SUITE(0x008B, "PSK-3DES-EDE-CBC-SHA"),
    SUITE(0xC010, "ECDHE-RSA-NULL-SHA"), SUITE(0xC006, "ECDHE-ECDSA-NULL-SHA"),
    SUITE(0xC00B, "ECDH-RSA-NULL-SHA"), SUITE(0xC001, "ECDH-ECDSA-NULL-SHA"),
    SUITE(0x003B, "NULL-SHA256"), SUITE(0x0002, "NULL-SHA"),
    SUITE(0x0001, "NULL-MD5"),
};
#undef SUITE
constexpr int suite_count = int(sizeof suites / sizeof suites[0]);
// Fewer than 64 suites means that a position fits a bit of selection and an int8_t, and that the
// output array has room for the terminating 0.
static_assert(suite_count == 63 && suite_count < openssl_cipher_list_size);

// Entries as a bit set, bit i for table position i (table order for free).
using selection = uint64_t;

constexpr selection keyword_selection(int k)
{
    selection s = 0;
    for (int i = 0; i < suite_count; ++i)
        if (suites[i].keywords & (uint64_t(1) << k))
            s |= selection(1) << i;
    return s;
}

// One word (no '+'): a keyword's members, else the first suite of that name.
selection select_single(string_view word)
{
    for (int k = 0; k < keyword_count; ++k)
        if (keyword_names[k] == word)
            return keyword_selection(k);
    // Reached when no keyword matched, so a keyword wins over a suite name. An empty word matches
    // neither and gives the empty set.
    for (int i = 0; i < suite_count; ++i)
        if (suites[i].name == word)
            return selection(1) << i;
    return 0;
}

// A word or a combination "a+b+c": the first part's set, narrowed by each
// following part.
selection select_word(string_view word)
{
    selection result = 0;
    bool first = true;
    for (;;) {
        // "RSA+RC4" starts with the plain RSA suites and is cut down to positions 46 and 47,
        // RC4-SHA and RC4-MD5. An unknown or empty part, as in "RSA+", makes the whole result
        // empty.
        const size_t plus = word.find('+');
        const selection part = select_single(word.substr(0, plus));
        result = first ? part : (result & part);
        first = false;
        if (plus == string_view::npos)
            return result;
        word.remove_prefix(plus + 1);
    }
}

// The working result: the first `count` elements of `order` are table positions, each at most
// once, and `state` tells for each position whether it is in there. The methods must change both
// together.
struct suite_list {
    int8_t order[suite_count];
    int count = 0;
    int8_t state[suite_count] = {}; // 0 out, 1 in, -1 removed for good

    void append(selection s)
    {
        // Goes through the set in table order. Entries already listed keep their place, and those
        // removed for good are skipped, so count cannot pass suite_count.
        for (int i = 0; i < suite_count; ++i)
            if ((s >> i & 1) && state[i] == 0) {
                state[i] = 1;
                order[count++] = int8_t(i);
            }
    }
    // Drops the selected entries; `forever` marks them removed for good.
    void remove(selection s, bool forever)
    {
        // Closes the gaps in place; `kept` never runs ahead of j, so no unread element is
        // overwritten.
        int kept = 0;
        for (int j = 0; j < count; ++j)
            if (!(s >> order[j] & 1))
                order[kept++] = order[j];
        count = kept;
        // Covers entries that are not listed too: "!RC4:RC4-SHA" gives nothing, while
        // "-RC4:RC4-SHA" gives RC4-SHA. A later '-' does not lift a mark of -1.
        for (int i = 0; i < suite_count; ++i)
            if (s >> i & 1)
                state[i] = forever ? -1 : (state[i] == -1 ? -1 : 0);
    }
    void move_to_end(selection s)
    {
        // Both the moved and the remaining entries keep their relative order; selected entries
        // that are not listed are not added. With the list 1, 4, 6 and the set {1, 6} the result
        // is 4, 1, 6.
        int8_t moved[suite_count];
        int moved_count = 0, kept = 0;
        for (int j = 0; j < count; ++j) {
            if (s >> order[j] & 1)
                moved[moved_count++] = order[j];
            else
                order[kept++] = order[j];
        }
        for (int j = 0; j < moved_count; ++j)
            order[kept++] = moved[j];
    }
    void sort_by_strength()
    {
        // An insertion sort by table position, smallest first: 6, 2, 4 becomes 2, 6, 4 and then 2,
        // 4, 6.
        for (int j = 1; j < count; ++j) {
            const int8_t v = order[j];
            int k = j;
            for (; k > 0 && order[k - 1] > v; --k)
                order[k] = order[k - 1];
            order[k] = v;
        }
    }
};

bool separator(char c) { return c == ' ' || c == ',' || c == ':'; }

} // namespace

void mbedtls_openssl_ciphers(int out[openssl_cipher_list_size], const char *ciphers)
{
    suite_list list;
    // A null string counts as an empty one, and the output is then the terminating 0 alone.
    const char *p = ciphers ? ciphers : "";
    while (*p) {
        if (separator(*p)) {
            ++p;
            continue;
        }
        const char *start = p;
        while (*p && !separator(*p))
            ++p;
        const string_view word(start, size_t(p - start));
        if (word == "@STRENGTH") {
            // Sorts what is listed at this moment; words that follow append behind the sorted
            // part.
            list.sort_by_strength();
        } else if (word[0] == '!' || word[0] == '-') {
            // The word holds at least one character here, so word[0] exists. A lone '!' or '-'
            // leaves an empty rest and removes nothing.
            list.remove(select_word(word.substr(1)), word[0] == '!');
        } else if (word[0] == '+') {
            list.move_to_end(select_word(word.substr(1)));
        } else {
            list.append(select_word(word));
        }
    }
    for (int j = 0; j < list.count; ++j)
        out[j] = int(suites[list.order[j]].id);
    out[list.count] = 0;
}

int openssl_cipher_table_size() { return suite_count; }

const char *openssl_cipher_name(int position)
{
    // The view covers a whole string literal, so data() ends with a zero byte and stays valid for
    // the whole run.
    return position >= 0 && position < suite_count ? suites[position].name.data() : "";
}

int openssl_cipher_id(int position) { return position >= 0 && position < suite_count ? int(suites[position].id) : 0; }

} // namespace mirn
