#include "jox_translations.h"

#include "jox_utils.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/tr_engine_packet.h>

namespace qel_jox {

void translations_get(mirn::tr_engine &engine, bool stored)
{
    const std::string path = stored ? std::string("qel_jox_tr.dat") : jox_utils::get_path_install("translations/translations");
    try {
        std::string data;
        mirn::get_file(data, path);
        mirn::tr_engine read;
        mirn_packet<mirn::tr_engine>::pop(data, read);
        engine = std::move(read);
    } catch (const mirn::exception &e) {
        engine = mirn::tr_engine();
        mirn::fmt_dbg("translations_get").fmt_verbose("failed to get translations");
        mirn::fmt_dbg("translations_get").fmt_verbose("%1%: %2%", path, e.description());
    }
}

} // namespace qel_jox
