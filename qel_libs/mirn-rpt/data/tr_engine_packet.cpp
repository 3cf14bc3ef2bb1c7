#include <mirn-rpt/data/tr_engine_packet.h>

#include <mirn-rpt/core/errlog.h>

namespace {

using languages_t = std::map<std::string, std::map<std::string, std::string>>;
using skipped_t = std::map<std::string, std::map<std::string, mirn::netbuf>>;

template <class P>
void push_engine(P& p, const mirn::tr_engine& e)
{
    // Written in the reverse of the reading order; this version writes no
    // content into the innermost extension.
    mirn::netbuf second;
    mirn::netbuf extension;
    mirn_packet<mirn::netbuf>::push(extension, second);
    mirn_packet<languages_t>::push(extension, e.languages);
    mirn_packet<mirn::netbuf>::push(p, extension);
    mirn_packet<std::string>::push(p, e.sequence);
    mirn_packet<mirn::tr_engine::tables_t>::push(p, e.tables);
    mirn_packet<std::map<std::string, mirn::tr_engine::alias_map>>::push(p, e.aliases);
}

template <class P>
void pop_engine(P& p, mirn::tr_engine& e)
{
    mirn::tr_engine read;
    mirn_packet<std::map<std::string, mirn::tr_engine::alias_map>>::pop(p, read.aliases);
    mirn_packet<mirn::tr_engine::tables_t>::pop(p, read.tables);
    mirn_packet<std::string>::pop(p, read.sequence);
    mirn::netbuf extension;
    // Data written before the extension existed simply ends here.
    if (mirn::packet_size(p) > 0)
        mirn_packet<mirn::netbuf>::pop(p, extension);
    if (!extension.empty()) {
        mirn_packet<languages_t>::pop(extension, read.languages);
        mirn::netbuf second;
        if (!extension.empty())
            mirn_packet<mirn::netbuf>::pop(extension, second);
        if (!second.empty()) {
            skipped_t skipped;
            mirn::netbuf third;
            mirn_packet<skipped_t>::pop(second, skipped);
            if (!second.empty())
                mirn_packet<mirn::netbuf>::pop(second, third);
        }
    }
    std::vector<std::string> dropped;
    read.drop_unsafe(&dropped);
    const mirn::errlog log("translate");
    for (const auto& why : dropped)
        log.log(0, "dropped translation data: " + why);
    read.substitutions.swap(e.substitutions);
    e = std::move(read);
}

} // namespace

void mirn_packet<mirn::tr_engine>::push(mirn::netbuf& p, const mirn::tr_engine& e) { push_engine(p, e); }
void mirn_packet<mirn::tr_engine>::push(std::string& p, const mirn::tr_engine& e) { push_engine(p, e); }
void mirn_packet<mirn::tr_engine>::pop(mirn::netbuf& p, mirn::tr_engine& e) { pop_engine(p, e); }
void mirn_packet<mirn::tr_engine>::pop(std::string& p, mirn::tr_engine& e) { pop_engine(p, e); }
