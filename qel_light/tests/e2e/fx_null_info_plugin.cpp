// A fixture plug-in whose information function hands over nothing.
#include <qel_light/common/init_ifc.h>

namespace {
const void *no_info(int32_t *size)
{
    *size = 0;
    return nullptr;
}
} // namespace

extern "C" __attribute__((visibility("default"))) int32_t load_plugin_v4(plugin_abi::init_ifc *host)
{
    return host->register_plugin("fx_null", nullptr, &no_info);
}
