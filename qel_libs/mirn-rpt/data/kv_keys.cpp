/*
 * Holds the built-in public keys and verifies a definition's entries against those its
 * signature_key entry selects. kv_verify_trusted gets the choice from kv_verify_get_key, has the
 * matching hexadecimal text turned into a key blob and hands that to kv_verify. The production
 * path tries a single key; the development path tries a list, which is empty unless
 * QEL_DEVELOPMENT_KEYS is set. Blobs are decoded afresh on each call and nothing is cached.
 */
#include "kv_keys.h"

#include "kv_file.h"

#include <mirn-rpt/data/hex.h>

namespace mirn {

namespace {

// RSA-4096 public keys with the exponent 65537 in blob form, as hexadecimal.
const char production_key_hex[] =
    "0200aa4889e62fc7735f6361548424f0b10293238d9ad30fe99dcf8a6b0cd2de538c0405f61d124a5f5db2ec79659d18"
    "56487ddd6584a9c19777045166a36b599e1aedff791d36e7ccc3f355685f162f226895425cb79fbcf8a09267c990eab7"
    "5c0bd85a0a713cdcab35b43b52dd26eaa406ff20437be36f06d8d7dca7d7e07284dd0db0725be62ed0084029470c4ea9"
    "16c00e063cf234f8d5c30ca0f4199354e7025696a76b193ab36491984ba2afd05ef6574c3e8eb48d8855d992072fa967"
    "e598bc578c2dcfeafed017027cee2ad48044dbf8058a2838f175741a384f1be33cbd8d1edfe811de4e777821ca101be9"
    "b754d2c33883254f3918e92ee3dc9eec0e19712aa378d3e60c92c6c8460aa76b0e7951ef27ee4f2d41d4a62dab96333e"
    "7ce04965fff6dc7c7d0a81a88646fcea65d708f9fbfafd823184c332bb22d4234f7cab144ad597744d4b6e0385fb5598"
    "3b32dd6107daff1b9bf67c0c076a614c66ab618d13f7838a21052351421bca12621df8ff5a59a473855971f92db3ab3e"
    "461c286942efead28b4bd6acf5cbc2cd486e6686b3123da5ec32288704dd8c2fe1e4980213108c0b1234f509fdd1e867"
    "c53f9ea3d3c76c17c9db62903767e19010fef34e3cbdecdf7899da3f3b7d8c88b84cf8a298424780fe3baaad4cb22ca0"
    "9a4bf57b6c4783c2808e4e07399349c4512c2518691618f7b65b3c71fbc3653fb9b70003010001";

#if QEL_DEVELOPMENT_KEYS
// This array and the next exist only when the macro is nonzero, and an undefined macro counts as 0
// in #if. Code that names them must sit under the same condition, or builds without it do not
// compile.
const char development_key_hex[] =
    "0200b7a822520c161b12bec6d2d194cb288473f4fe66317a5c9234bc491d2adec6aa4633bbe7ca6026e8875577c7b0ef"
    "785ee899f3a40f43976a9ba86b5421139781c089735abf10d142468f38849e89c82c5f8effa81089afbc9eb1cc247215"
    "7f3477921cf6ba4276cf69f731abc74861492712d4e14cef534dbe78f60eeac36a6a611c8f1fd743ce76bff3e3ed221c"
    "35035b621ecc5e1d60c57f3c6180a228789dc12c93329ec48aa2fe54a04ad09bab824884581d16491569935e58a3cbf4"
    "eb2efeac17d2096273387e95127fc9b73607325b7b5289b09dc1978b7767ad837495e0222f170b750c8cfbcf40965619"
    "5b9d9e55bb7733a423489bf34cd1f858c951ca85889670443a3537a46dfcf8a825bcbbc5194da96c5774190c59e295bd"
    "416ac00884a18832c011b4e72a5097ce976273dc932dfdeac495d132adef2450e1f1508b931da8100bbdc35f76192122"
    "eb55ffd227842855922a27b99c9c039203ed7abe4ceb4a197895110e9fa95ceadc0600cb9eb812836b331c169fcb0351"
    "6945055ce5a6edaa44e89936fd81b00af74d736498f71a2a9dbea644571a853218346f6f21b2e5ee2957638291b03db8"
    "1cedc6accf06840e388d5731c131ce8cf62eeac1c59a4c7360f78c6690dc1af9e6dcea8b1c125fef5d11867054eb6ece"
    "5d90c1148e88b0172ddca625e70092b52629c57aaebdf7243cbcd0525097e07e1b2b0003010001";

// The key pair the project's own tests sign with; its private half is in
// tools/mirn_pack_tool. A release build knows nothing of it.
const char test_key_hex[] =
    "0200f73a75c2453a341e2b4c232c5550182788f762669898520de1c6a7124da51092150f36796385ce425df9b04b9fff"
    "f155910e7493f990022cf315fe0c8f2d348fe8fb0001b05ed92ba967902b2081d29ca3e3f3b0ef94c16ad210dd9af9f6"
    "e0d3b249027dceafac1b9dc695f37098ac2107772ff8fa548b114a804c705789816e872608000ea77c3f9ed3468ec99b"
    "3011aa44bd1f7cba0f985a6f1ee1345126589e51ad763da55273b16646340f6ed784d933d454be845835f621026a63c9"
    "2fcdddb3e8974b66c2994abef80cf17fb3d1bb88a94d6b6423b061f5a02bb74f9857af3059a6b94b275d4191ea6b09b6"
    "836e323d1bc6fad9a1ee8ca81c255990048cf22b55dfbc4af46293662386988b77b4a3d071144afc90e4805d3545f7e2"
    "024e4154582ec6833699b3a92d8d6bad18111e70644e2eafe301bd327ae0148e74bfe25e6a4cb8c9e149ce41b788faf8"
    "4afa469f7e0f6c51c563684a9d9ae667881704e1018c6c8f1f7dbb0a04111e595bd9a2c011fa7eb6889c5088a5840099"
    "0195253eb788f51df4f5d5eaee5c9dc2603dbddff7eec46a4ae4ac0d7e178cf19d37650977ef6bca25c1f95e8a3214e9"
    "3dfbd52cb38d974a0cfc52199200499dd159b1163fbf9b4f3cf2196a284152a08f16bab7ad4a10ab1567f5804d40f334"
    "29e00be3b27e98c7fec7500bd9f411294592778d3b36009b40642426eab2ec010a430003010001";
#endif

std::string from_hex(const char *hex)
{
    // dehexcode converts in place, so the constant is copied first. A blob can hold zero bytes, as
    // in the length prefix 02 00, so it has to travel with its size and not as a C string.
    std::string bytes(hex);
    xstd::dehexcode(bytes);
    return bytes;
}

} // namespace

// A 4096-bit modulus takes 512 bytes and the exponent 65537 takes 3; with two 2-byte lengths that
// makes 519 bytes, or 1038 hexadecimal digits.
std::string kv_production_key() { return from_hex(production_key_hex); }

std::vector<std::string> kv_development_keys()
{
#if QEL_DEVELOPMENT_KEYS
    return {from_hex(development_key_hex), from_hex(test_key_hex)};
#else
    // With an empty list the loop in kv_verify_trusted never runs, so a development definition is
    // refused without kv_verify being called.
    return {};
#endif
}

bool kv_verify_trusted(const std::map<std::string, std::string> &entries, const std::string *payload)
{
    // A missing signature_key, or a value other than the exact lower-case word, yields 0:
    // "Development" is checked with the production key.
    if (kv_verify_get_key(entries) == 0)
        return kv_verify(kv_production_key(), entries, payload);
    // One matching key is enough and ends the loop. Each try decodes the signature and hashes the
    // payload again, since kv_verify keeps nothing between calls.
    for (const std::string &key : kv_development_keys())
        if (kv_verify(key, entries, payload))
            return true;
    return false;
}

} // namespace mirn
