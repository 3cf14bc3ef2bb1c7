#pragma once
// connection_def: one relay grid's settings in the configuration store
// (folder "Grid\<grid_conf>"), and the stored connect options of the
// automatic transport, kept between runs per product or common to all.
//
// Guarantees:
// - A definition holds no open resources: every getter reads the store
//   afresh, every setter writes through at once. init() never overwrites a
//   stored value. One thread uses a definition at a time; the store
//   serialises file access.
// - Grid settings named "key_..." (the relay's connection keys and their
//   hashes) are written readable by their owner alone, except the two server
//   certificates "key_cs" and "key_cs_latest", which are public.
// - The proxy address, user and password of the stored connect options are
//   never stored in plain: each is stored as "<key>_io1", Base64 of the
//   value scrambled between 4 + 4 random bytes. Scrambling only hides them
//   from a casual look, so a product's options (user store) are owner-only
//   files, and so is the password of the common options (system store); the
//   proxy's address and user there keep the store's normal mode, since every
//   user's programs import them (another user's import goes on without the
//   password).
// - import_connect_options() never throws and never replaces an option the
//   caller gave; a stored value it cannot read or decode is skipped.
#include <mirn-rpt/data/config_store.h>

#include <map>
#include <string>

namespace mirn {

class connection_def {
public:
    // The "tmp" grid.
    explicit connection_def(xstd::StorageLocation location);
    // Runs init() with {"grid_id", "grid_conf", "cp_protocol"}.
    connection_def(const std::string &grid_id, const std::string &grid_conf, const std::string &cp_protocol,
                   xstd::StorageLocation location);
    virtual ~connection_def();

    // Takes "grid_conf" (and "user_conf" in the user store), made storage
    // safe, and stores "grid_id" and "cp_protocol" where none is stored yet.
    virtual void init(const std::map<std::string, std::string> &options);
    // The grid setting "address".
    virtual std::string get_address();

    // "Grid\" + grid_conf; throws mirn::exception "get_grid_conf" when the
    // name is empty (never after init()).
    std::string get_grid_conf() const;
    // get_grid_conf() + "\Users\" + user_conf, the prefix of the
    // definition's per-user settings; throws mirn::exception "get_user_conf"
    // outside the user store or without a user_conf name.
    std::string get_user_conf() const;
    // Empty when the setting does not exist.
    std::string get_grid_setting(const std::string &name) const;
    // false when the setting is there but cannot be read (the reason in
    // `reason`); true with the value, empty when absent.
    bool read_grid_setting(const std::string &name, std::string &value, std::string *reason = nullptr) const;
    // An empty value removes the setting.
    void set_grid_setting(const std::string &name, const std::string &value);
    std::string get_grid_id() const;
    // The login user of a user-store definition: the user setting
    // "username" (below get_user_conf()); throws as get_user_conf does.
    std::string get_user() const;
    // Whether the grid's folder exists.
    bool exists() const;

    // Letters, digits, "-" and "." stay, any other byte becomes a blank;
    // runs of blanks shrink to one, " ." to ".", dots and blanks at either
    // end go; an empty result becomes "tmp".
    static void fix_reg_conf(std::string &name);

    xstd::StorageLocation location;
    std::string grid_conf;
    std::string user_conf;
};

// Merges the stored options of `product` ("" for the common ones) into
// `options`, logging each (protected values as "... NA ...").
void import_connect_options(std::map<std::string, std::string> &options, const std::string &product);
// Replaces the stored options of `product` with the non-empty entries of
// `options`.
void store_connect_options(const std::map<std::string, std::string> &options, const std::string &product);

} // namespace mirn
