// The packet form of the translation engine: the content of a host's
// translation file and of translation data received from servers. A reader
// takes, from the end: the aliases, the tables, the sequence and an
// extension buffer (language properties, then a further extension whose
// content is skipped). The substitutions never travel in this form.
//
// Data read this way comes from outside: pop drops the table entries that
// fail the filter chain's layout and destination checks (tr_engine::
// drop_unsafe) and logs each one; malformed bytes throw mirn::exception.
#pragma once

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/tr_engine.h>

template <>
struct mirn_packet<mirn::tr_engine::alias_map> {
    template <class P>
    static void push(P& p, const mirn::tr_engine::alias_map& a)
    {
        mirn_packet<std::string>::push(p, a.first);
        mirn_packet<std::string>::push(p, a.second);
        mirn_packet<std::string>::push(p, a.third);
    }
    template <class P>
    static void pop(P& p, mirn::tr_engine::alias_map& a)
    {
        mirn_packet<std::string>::pop(p, a.third);
        mirn_packet<std::string>::pop(p, a.second);
        mirn_packet<std::string>::pop(p, a.first);
    }
};

template <>
struct mirn_packet<mirn::tr_engine> {
    static void push(mirn::netbuf& p, const mirn::tr_engine& e);
    static void push(std::string& p, const mirn::tr_engine& e);
    // Replaces every field but the substitutions, which stay as they were.
    static void pop(mirn::netbuf& p, mirn::tr_engine& e);
    static void pop(std::string& p, mirn::tr_engine& e);
};
