// A fixture library without the plug-in entry point.
extern "C" __attribute__((visibility("default"))) int fx_not_an_entry()
{
    return 0;
}
