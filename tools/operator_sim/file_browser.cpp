// The file browser of the control-client mode (file_browser.h).
//
// Input lines (uid = the computer's id at the relay; names are
// %-escaped, so "%00", ".." or "\" reach the computer as written):
//   shares <uid>
//   fsize <uid> <share> <name> [md5] [preview=N] [pre_gzip=V] [noopts]
//   flist <uid> <share> <name> [parents] [depth=N]
//   fread <uid> <share> <name> <out file> [gzip] [offset=N] [length=N]
//       reads to the end (gzip: one stream, unpacked) into the out file
//   fzip <uid> <share> <name> <out file> <entry>...
//       read_list2 of the entries ("x/" a whole folder), read_next to the
//       end into the out file
//   fnext <uid> <share> <zip id>
//   fput <uid> <share> <name> <in file> [chunk=N] [shuffle] [repeat]
//       the file's chunks in order, or shuffled (seeded) and with one
//       chunk sent twice
//   fdel|fmkdir|frmdir <uid> <share> [recursive] <name>...
// Output: {"event":"file","op":O,"ok":true,...} when done, or "ok":false
// with "status" and "payload" (hex) of the failing reply.
#include "file_browser.h"

#include "control_client.h"

#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/app/rpcfile.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/base64.h>
#include <mirn-rpt/data/compress.h>
#include <mirn-rpt/data/unixtime.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

namespace operator_sim {

namespace {

using string_map = std::map<std::string, std::string>;
using words = std::vector<std::string>;

std::string unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string field(const std::string &name, const std::string &json) { return control_json(name) + ":" + json; }

void done(const std::string &op, const std::string &members)
{
    control_say("file", field("op", control_json(op)) + ",\"ok\":true" + (members.empty() ? "" : "," + members));
}

// The refusal's text of a failed reply ("message" form), or "".
std::string refusal_text(const std::string &payload)
{
    try {
        std::string copy = payload, text;
        mirn_packet<std::string>::pop(copy, text);
        const std::string prefix = "jox_rpc_error#";
        if (text.compare(0, prefix.size(), prefix) != 0)
            return text;
        std::string refusal = text.substr(prefix.size()), kind, message;
        xstd::decode_base64(refusal);
        mirn_packet<std::string>::pop(refusal, kind);
        if (kind == "message")
            mirn_packet<std::string>::pop(refusal, message);
        return kind == "message" ? message : kind;
    } catch (std::exception &) {
        return "";
    }
}

void failed(const std::string &op, int64_t status, const std::string &payload)
{
    control_say("file", field("op", control_json(op)) + ",\"ok\":false," + field("status", std::to_string(status)) +
                            "," + field("text", control_json(refusal_text(payload))) + "," +
                            field("payload", control_json(xstd::hexcode(payload))));
}

// Options of the form key=value after the fixed words.
std::string option(const words &w, size_t from, const std::string &key, const std::string &fallback = "")
{
    for (size_t i = from; i < w.size(); ++i) {
        if (w[i] == key)
            return "1";
        if (w[i].compare(0, key.size() + 1, key + "=") == 0)
            return w[i].substr(key.size() + 1);
    }
    return fallback;
}

// The request head below the command fields, as file_packet pops it.
std::string file_request(const std::string &share, const std::string &command, const std::string &name,
                         std::string fields)
{
    mirn_packet<std::string>::push(fields, name);
    mirn_packet<std::string>::push(fields, command);
    mirn_packet<std::string>::push(fields, share);
    return fields;
}

void need(const words &w, size_t n)
{
    if (w.size() < n)
        throw std::runtime_error(w[0] + ": too few words");
}

std::string share_of_token(std::string token)
{
    if (token.empty() || token[0] != 'z')
        return "";
    token.erase(0, 1);
    for (char &c : token)
        c = c == '.' ? '+' : c == '_' ? '/' : c == '-' ? '=' : c;
    xstd::decode_base64(token);
    mirn::zlib_decompress inflate(false, 1 << 20);
    mirn::netbuf packed;
    inflate.push(packed, token.data(), (unsigned long)token.size());
    string_map m;
    mirn_packet<string_map>::pop(packed, m);
    return m["s"];
}

struct reader {
    std::string uid, share, name, out, zip_id, data;
    uint64_t offset = 0, length = 262144;
    bool gzip = false;
    void next(const std::shared_ptr<reader> &self)
    {
        std::string fields;
        if (gzip)
            mirn_packet<std::string>::push(fields, zip_id);
        mirn_packet<uint64_t>::push(fields, length);
        mirn_packet<uint64_t>::push(fields, offset);
        control_rpc2(uid, "file", file_request(share, "read", name, fields),
                     [self](int64_t status, const std::string &payload) { self->got(self, status, payload); });
    }
    void got(const std::shared_ptr<reader> &self, int64_t status, const std::string &payload)
    {
        if (status != 0)
            return failed("fread", status, payload);
        try {
            std::string p = payload, bytes;
            mirn::netbuf piece;
            mirn_packet<mirn::netbuf>::pop(p, piece);
            bytes = piece.to_string();
            data += bytes;
            if (!gzip) {
                offset += bytes.size();
                if (bytes.empty())
                    return finish();
                return next(self);
            }
            std::string id;
            bool more = false;
            uint64_t consumed = 0;
            mirn_packet<std::string>::pop(p, id);
            mirn_packet<bool>::pop(p, more);
            mirn_packet<uint64_t>::pop(p, consumed);
            offset += consumed;
            if (more)
                return next(self);
            mirn::zlib_decompress inflate(true);
            mirn::netbuf plain;
            inflate.push(plain, data.data(), (unsigned long)data.size());
            data = plain.to_string();
            finish();
        } catch (std::exception &e) {
            failed("fread", -1, e.what());
        }
    }
    void finish()
    {
        write_file(out, data);
        done("fread", field("size", std::to_string(data.size())) + "," +
                          field("md5", control_json(xstd::hexcode(mirn::get_md5(data)))));
    }
};

struct zipper {
    std::string uid, share, id, out, data;
    void next(const std::shared_ptr<zipper> &self)
    {
        std::string fields;
        mirn_packet<std::string>::push(fields, id);
        control_rpc2(uid, "file", file_request(share, "read_next", "", fields),
                     [self](int64_t status, const std::string &payload) {
                         if (status != 0)
                             return failed("fzip", status, payload);
                         std::string p = payload;
                         mirn::netbuf piece;
                         mirn_packet<mirn::netbuf>::pop(p, piece);
                         if (piece.empty() && p.empty()) {
                             write_file(self->out, self->data);
                             return done("fzip", field("size", std::to_string(self->data.size())) + "," +
                                                     field("id", control_json(self->id)));
                         }
                         self->data += piece.to_string();
                         self->next(self);
                     });
    }
};

struct uploader {
    std::string uid, share, name, bytes;
    std::vector<std::pair<uint64_t, uint64_t>> chunks;
    size_t at = 0;
    void next(const std::shared_ptr<uploader> &self)
    {
        if (at == chunks.size())
            return done("fput", field("chunks", std::to_string(chunks.size())));
        const auto [offset, length] = chunks[at++];
        std::string fields;
        mirn_packet<mirn::netbuf>::push(fields, mirn::netbuf::from_string(bytes.substr(offset, length)));
        mirn_packet<bool>::push(fields, offset + length == bytes.size());
        mirn_packet<uint64_t>::push(fields, offset);
        mirn_packet<uint64_t>::push(fields, uint64_t(bytes.size()));
        control_rpc2(uid, "file", file_request(share, "write", name, fields),
                     [self](int64_t status, const std::string &payload) {
                         if (status != 0)
                             return failed("fput", status, payload);
                         self->next(self);
                     });
    }
};

void simple(const std::string &op, const std::string &uid, const std::string &command, const std::string &request,
            std::function<std::string(std::string &payload)> show)
{
    control_rpc2(uid, command, request, [op, show](int64_t status, const std::string &payload) {
        if (status != 0)
            return failed(op, status, payload);
        try {
            std::string p = payload;
            done(op, show(p));
        } catch (std::exception &e) {
            failed(op, -1, e.what());
        }
    });
}

std::string json_list(const std::vector<std::string> &items)
{
    std::string out = "[";
    for (const std::string &i : items)
        out += (out.size() > 1 ? "," : "") + control_json(i);
    return out + "]";
}

void add_entries(const mirn::rpcfile &node, const std::string &prefix, std::vector<std::string> &out)
{
    for (const auto &[name, child] : node.children) {
        out.push_back(prefix + name + (child.type == mirn::rpcfile::entry_file ? "" : "/"));
        add_entries(child, prefix + name + "/", out);
    }
}

} // namespace

void add_file_browser_commands()
{
    add_control_command("shares", [](const words &w, const std::string &) {
        need(w, 2);
        simple("shares", w[1], "share_list", "", [](std::string &p) {
            std::map<std::string, mirn::netbuf> list;
            mirn_packet<std::map<std::string, mirn::netbuf>>::pop(p, list);
            std::vector<std::string> ids;
            for (const auto &entry : list)
                ids.push_back(share_of_token(entry.first));
            return field("ids", json_list(ids));
        });
    });
    add_control_command("fsize", [](const words &w, const std::string &) {
        need(w, 4);
        std::string fields;
        if (option(w, 4, "noopts").empty()) {
            string_map opts;
            if (!option(w, 4, "md5").empty())
                opts["md5"] = "";
            const std::string preview = option(w, 4, "preview");
            if (!preview.empty())
                opts["preview"] = preview == "1" ? "" : preview;
            const std::string gzip = option(w, 4, "pre_gzip");
            if (!gzip.empty())
                opts["pre_gzip"] = gzip;
            mirn_packet<string_map>::push(fields, opts);
        }
        simple("fsize", w[1], "file", file_request(unescape(w[2]), "size", unescape(w[3]), fields),
               [](std::string &p) {
                   bool directory = false;
                   uint64_t size = 0;
                   mirn_packet<bool>::pop(p, directory);
                   mirn_packet<uint64_t>::pop(p, size);
                   string_map results;
                   if (!p.empty())
                       mirn_packet<string_map>::pop(p, results);
                   return field("directory", directory ? "true" : "false") + "," +
                          field("size", std::to_string(size)) + "," +
                          field("md5", control_json(xstd::hexcode(results["md5"]))) + "," +
                          field("pre_type", control_json(results["pre_type"]));
               });
    });
    add_control_command("flist", [](const words &w, const std::string &) {
        need(w, 4);
        std::string fields;
        mirn_packet<int32_t>::push(fields, int32_t(std::atoi(option(w, 4, "depth", "0").c_str())));
        mirn_packet<bool>::push(fields, !option(w, 4, "parents").empty());
        simple("flist", w[1], "file", file_request(unescape(w[2]), "list", unescape(w[3]), fields),
               [](std::string &p) {
                   mirn::netbuf packed = mirn::netbuf::from_string(p);
                   mirn::rpcfile tree;
                   mirn::rpcfile::unpack_data(packed, tree);
                   std::vector<std::string> entries;
                   add_entries(tree, "", entries);
                   return field("entries", json_list(entries));
               });
    });
    add_control_command("fread", [](const words &w, const std::string &) {
        need(w, 5);
        auto r = std::make_shared<reader>();
        r->uid = w[1];
        r->share = unescape(w[2]);
        r->name = unescape(w[3]);
        r->out = w[4];
        r->gzip = !option(w, 5, "gzip").empty();
        r->offset = std::stoull(option(w, 5, "offset", "0"));
        r->length = std::stoull(option(w, 5, "length", "262144"));
        if (r->gzip) {
            const std::string id = mirn::get_challenge(4);
            r->zip_id = xstd::hexcode(id);
        }
        r->next(r);
    });
    add_control_command("fzip", [](const words &w, const std::string &) {
        need(w, 6);
        mirn::rpcfile selection;
        for (size_t i = 5; i < w.size(); ++i) {
            std::string entry = unescape(w[i]);
            const bool folder = !entry.empty() && entry.back() == '/';
            if (folder)
                entry.pop_back();
            mirn::rpcfile &e = selection.children[entry];
            e.name = entry;
            e.type = folder ? mirn::rpcfile::entry_dir_all : mirn::rpcfile::entry_file;
        }
        mirn::netbuf packed;
        mirn::rpcfile::pack_data(packed, selection);
        std::string fields;
        mirn_packet<bool>::push(fields, true);
        mirn_packet<mirn::netbuf>::push(fields, packed);
        auto z = std::make_shared<zipper>();
        z->uid = w[1];
        z->share = unescape(w[2]);
        z->out = w[4];
        control_rpc2(z->uid, "file", file_request(z->share, "read_list2", unescape(w[3]), fields),
                     [z](int64_t status, const std::string &payload) {
                         if (status != 0)
                             return failed("fzip", status, payload);
                         std::string p = payload;
                         mirn_packet<std::string>::pop(p, z->id);
                         z->next(z);
                     });
    });
    add_control_command("fnext", [](const words &w, const std::string &) {
        need(w, 4);
        std::string fields;
        mirn_packet<std::string>::push(fields, unescape(w[3]));
        simple("fnext", w[1], "file", file_request(unescape(w[2]), "read_next", "", fields),
               [](std::string &) { return std::string(); });
    });
    add_control_command("fput", [](const words &w, const std::string &) {
        need(w, 5);
        auto u = std::make_shared<uploader>();
        u->uid = w[1];
        u->share = unescape(w[2]);
        u->name = unescape(w[3]);
        u->bytes = read_file(w[4]);
        const uint64_t chunk = std::max<uint64_t>(1, std::stoull(option(w, 5, "chunk", "65536")));
        for (uint64_t at = 0; at < u->bytes.size(); at += chunk)
            u->chunks.push_back({at, std::min<uint64_t>(chunk, u->bytes.size() - at)});
        if (u->chunks.empty())
            u->chunks.push_back({0, 0});
        if (!option(w, 5, "shuffle").empty()) {
            std::mt19937 random(75);
            std::shuffle(u->chunks.begin(), u->chunks.end(), random);
        }
        if (!option(w, 5, "repeat").empty() && u->chunks.size() > 1)
            u->chunks.insert(u->chunks.begin() + 1, u->chunks[0]);
        u->next(u);
    });
    for (const char *op : {"fdel", "fmkdir", "frmdir"}) {
        const std::string name = op;
        add_control_command(name, [name](const words &w, const std::string &) {
            need(w, 4);
            size_t first = 3;
            const bool recursive = w[3] == "recursive";
            if (recursive)
                ++first;
            std::vector<std::string> names;
            for (size_t i = first; i < w.size(); ++i)
                names.push_back(unescape(w[i]));
            std::string fields;
            if (name == "frmdir")
                mirn_packet<bool>::push(fields, recursive);
            mirn_packet<std::vector<std::string>>::push(fields, names);
            const std::string command = name == "fdel" ? "delete" : name == "fmkdir" ? "mkdir" : "rmdir";
            simple(name, w[1], "file", file_request(unescape(w[2]), command, names.empty() ? "" : names[0], fields),
                   [](std::string &) { return std::string(); });
        });
    }
}

} // namespace operator_sim
