#pragma once
// Brings up what every mode of the application needs before anything
// else: the base library and the feature flags with the product's tables.
// Once per process; later calls do nothing. Main thread, at start-up.
namespace qel_jox {

void startup();

} // namespace qel_jox
