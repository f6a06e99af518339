#include "inserts/PluginScanning.h"

/*  zorv_plugin_scan: asks plug-in bundles for the plug-ins they hold and
    writes their descriptions out. Run by the console's "Scan Plugins"; a
    bundle whose factory crashes or never returns ends or stalls this
    process, never the console.
*/
int main (int argc, char** argv)
{
    return pluginScannerMain (argc, argv);
}
