#pragma once
// Brings up what every mode of the application needs before anything
// else: the base library, the feature flags with the product's tables and
// the default connect options of every connection attempt ("additional"
// empty, "httpt_port" 7615, "http" and "https" true).
// Main thread, at start-up; a later call only sets the options again.
namespace qel_jox {

void startup();

} // namespace qel_jox
