// libFuzzer target: packet pops of every kind on both packet forms, and the
// stream framings (depacketize, vint_read_front). Malformed input must end
// in a mirn::exception or a false result, never a crash, and a netbuf and a
// std::string packet holding the same bytes must give the same answers.
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/packet.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

template <class T>
std::string describe(const T &v)
{
    if constexpr (std::is_same_v<T, std::string>)
        return "s:" + v;
    else if constexpr (std::is_same_v<T, mirn::netbuf>)
        return "n:" + v.to_string();
    else if constexpr (std::is_arithmetic_v<T>)
        return "i:" + std::to_string(v);
    else
        return "c:" + std::to_string(v.size());
}

template <class T, class P>
std::string pop_one(P &p)
{
    try {
        T v{};
        mirn_packet<T>::pop(p, v);
        return describe(v);
    } catch (const mirn::exception &e) {
        return std::string("e:") + e.what();
    }
}

template <class P>
std::string pop_kind(P &p, int kind)
{
    switch (kind % 12) {
    case 0: return pop_one<bool>(p);
    case 1: return pop_one<unsigned short>(p);
    case 2: return pop_one<unsigned int>(p);
    case 3: return pop_one<int>(p);
    case 4: return pop_one<long long>(p);
    case 5: return pop_one<unsigned long long>(p);
    case 6: return pop_one<std::string>(p);
    case 7: return pop_one<mirn::netbuf>(p);
    case 8: return pop_one<std::vector<std::string>>(p);
    case 9: return pop_one<std::map<std::string, std::string>>(p);
    case 10: return pop_one<std::map<std::string, std::map<std::string, int>>>(p);
    default: return pop_one<std::vector<unsigned short>>(p);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string bytes(reinterpret_cast<const char *>(data) + 1, size - 1);
    const int plan = data[0];

    if (plan & 0x80) {
        mirn::netbuf input;
        // Feed the stream in pieces so frames straddle appends.
        size_t step = (plan & 0x0f) + 1;
        for (size_t at = 0; at < bytes.size(); at += step) {
            input.append(bytes.data() + at, int(std::min(step, bytes.size() - at)));
            mirn::netbuf packet;
            while (mirn::depacketize(&input, packet)) {
                unsigned long long value;
                int count;
                try {
                    if (mirn::vint_read_front(packet, value, count) && count > 10)
                        abort();
                    mirn::vint_pop_front(packet, value);
                } catch (const mirn::exception &) {
                }
            }
        }
        return 0;
    }

    mirn::netbuf nb = mirn::netbuf::from_string(bytes);
    std::string sp = bytes;
    for (int i = 0; i < 8 && !sp.empty(); ++i) {
        int kind = plan + i * 5;
        std::string a = pop_kind(nb, kind);
        std::string b = pop_kind(sp, kind);
        if (a != b)
            abort();
        if (a.rfind("e:", 0) == 0)
            break; // a failed pop leaves both packets unusable, differently
    }
    return 0;
}
