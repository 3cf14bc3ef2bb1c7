// mirn_pack_tool: writes LZMA-alone packages, minitar archives and signed
// key-value files, and extracts a package the way the session host does.
//
//   mirn_pack_tool lzma <in> <out> [level]
//   mirn_pack_tool tar <out> <root> [<name>=<file>]...
//   mirn_pack_tool sign <out> [--key <pem>] [--payload <file>] [<key>=<value>]...
//   mirn_pack_tool blob [--key <pem>]          (public key blob, hexadecimal)
//   mirn_pack_tool program <out> [--type <n>] [--wrong-digest]
//                  (inline|ref|nocache)=<file>...   (a multi-part program
//                                               package: parts in order,
//                                               inline, as an MD5 reference,
//                                               or inline and not cached)
//   mirn_pack_tool extract <dest> <package>    (prints the folder, then holds
//                                               its lock until stdin closes)
#include "pack_writer.h"

#include <mirn-rpt/core/init.h>
#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/data/lock_file.h>
#include <mirn-rpt/data/mirn-lz-pack.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <vector>
#include <sstream>
#include <stdexcept>

namespace {

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

int usage()
{
    std::cerr << "usage: mirn_pack_tool lzma <in> <out> [level] | tar <out> <root> [name=file]... |\n"
                 "       sign <out> [--key pem] [--payload file] [key=value]... | blob [--key pem] |\n"
                 "       program <out> [--type n] [--wrong-digest] (inline|ref|nocache)=file... |\n"
                 "       extract <dest> <package>\n";
    return 2;
}

int run(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    std::string command = argv[1];
    if (command == "lzma" && (argc == 4 || argc == 5)) {
        write_file(argv[3], mirn_pack::lzma_alone(read_file(argv[2]), argc == 5 ? std::stoi(argv[4]) : 5));
        return 0;
    }
    if (command == "tar" && argc >= 4) {
        mirn_pack::file_list files;
        for (int i = 4; i < argc; ++i) {
            std::string arg = argv[i];
            size_t eq = arg.find('=');
            if (eq == std::string::npos)
                return usage();
            files.emplace_back(arg.substr(0, eq), read_file(arg.substr(eq + 1)));
        }
        write_file(argv[2], mirn_pack::minitar(argv[3], files));
        return 0;
    }
    if ((command == "sign" && argc >= 3) || command == "blob") {
        std::string key, payload;
        bool with_payload = false;
        std::map<std::string, std::string> entries;
        for (int i = command == "sign" ? 3 : 2; i < argc; ++i) {
            std::string arg = argv[i];
            if ((arg == "--key" || arg == "--payload") && i + 1 < argc) {
                if (arg == "--key") {
                    key = argv[++i];
                } else {
                    payload = read_file(argv[++i]);
                    with_payload = true;
                }
                continue;
            }
            size_t eq = arg.find('=');
            if (eq == std::string::npos || command == "blob")
                return usage();
            entries[arg.substr(0, eq)] = arg.substr(eq + 1);
        }
        if (command == "blob") {
            std::cout << xstd::hexcode(mirn_pack::public_key_blob(key)) << "\n";
            return 0;
        }
        write_file(argv[2], mirn_pack::signed_file(entries, with_payload ? &payload : nullptr, key));
        return 0;
    }
    if (command == "program" && argc >= 4) {
        std::vector<mirn_pack::program_part> parts;
        int type = 1;
        bool wrong_digest = false;
        for (int i = 3; i < argc; ++i) {
            std::string arg = argv[i];
            if (arg == "--type" && i + 1 < argc) {
                type = std::stoi(argv[++i]);
                continue;
            }
            if (arg == "--wrong-digest") {
                wrong_digest = true;
                continue;
            }
            size_t eq = arg.find('=');
            const std::string kind = eq == std::string::npos ? std::string() : arg.substr(0, eq);
            if (kind != "inline" && kind != "ref" && kind != "nocache")
                return usage();
            mirn_pack::program_part part;
            part.inline_part = kind != "ref";
            part.no_cache = kind == "nocache";
            part.bytes = read_file(arg.substr(eq + 1));
            parts.push_back(std::move(part));
        }
        if (parts.empty())
            return usage();
        std::string digest;
        if (wrong_digest) {
            std::vector<mirn_pack::program_part> other = parts;
            other.back().bytes += "x";
            digest = mirn_pack::program_digest(other);
        }
        write_file(argv[2], mirn_pack::program_package(parts, type, digest));
        return 0;
    }
    if (command == "extract" && argc == 4) {
        mirn::init start;
        std::string package = read_file(argv[3]);
        std::set<std::string> files;
        std::unique_ptr<mirn::lock_directory> lock(mirn::extract_lz_files_ex(argv[2], package, &files));
        if (!lock) {
            std::cout << "failed" << std::endl;
            return 1;
        }
        std::cout << lock->path << std::endl;
        for (const auto &f : files)
            std::cout << f << "\n";
        std::cout << "." << std::endl;
        // Holding the lock until told to go lets a test race a second
        // process against this one.
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        return 0;
    }
    return usage();
}

} // namespace

int main(int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        std::cerr << "mirn_pack_tool: " << e.what() << "\n";
        return 1;
    }
}
