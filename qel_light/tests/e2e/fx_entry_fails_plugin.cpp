// A fixture plug-in whose entry point refuses to load.
#include <qel_light/common/init_ifc.h>

extern "C" __attribute__((visibility("default"))) int32_t load_plugin_v4(plugin_abi::init_ifc *)
{
    return 1;
}
