#include "CYNX2Settings.h"

#include "CZQSystemRoot.h"

std::mutex CYNX2Settings::sMutex;
CYNX2Settings *CYNX2Settings::sMyself = nullptr;
std::atomic<const char *> CYNX2Settings::log_target_file{CYNX2Settings::LOG_TARGET_FILE};
std::vector<std::string> CYNX2Settings::sSettingFiles;
std::vector<double> CYNX2Settings::sLastModTimes;
bool CYNX2Settings::sSettingWasChanged = false;
std::string CYNX2Settings::mCurrentHomeDir;

// --- fixed paths ---

std::string CYNX2Settings::getPluginDir() { return CZQSystemRoot::path(PLUGIN_DIR); }
std::string CYNX2Settings::getSpoolDir() { return CZQSystemRoot::path(SPOOL_DIR); }
std::string CYNX2Settings::getUpdaterDir() { return CZQSystemRoot::path(UPDATER_DIR); }
std::string CYNX2Settings::getConfDir() { return CZQSystemRoot::path(CONF_DIR); }
std::string CYNX2Settings::getEnvironmentFile() { return CZQSystemRoot::path(ENV_FILE); }
std::string CYNX2Settings::getSAMFile() { return CZQSystemRoot::path(SAM_FILE); }
std::string CYNX2Settings::getFontsFile() { return CZQSystemRoot::path(FONTS_FILE); }
std::string CYNX2Settings::getOperationLogTargetFile() { return CZQSystemRoot::path(log_target_file.load()); }
std::string CYNX2Settings::getLogignorePath() { return CZQSystemRoot::path(log_target_file.load()); }
std::string CYNX2Settings::getSettingConfPath() { return CZQSystemRoot::path(SETTING_FILE); }
std::string CYNX2Settings::getDataConfPath() { return CZQSystemRoot::path(DATA_FILE); }
std::string CYNX2Settings::getAssetLogFile() { return CZQSystemRoot::path(ASSET_LOG); }
std::string CYNX2Settings::getAssetLogFileTmp() { return CZQSystemRoot::path(ASSET_LOG_TMP); }
std::string CYNX2Settings::getAssetLogPrefix() { return ASSET_LOG_PREFIX; }
std::string CYNX2Settings::getOperationLogFile() { return CZQSystemRoot::path(OPERATION_LOG); }
std::string CYNX2Settings::getOperationLogFileTMP() { return CZQSystemRoot::path(OPERATION_LOG_TMP); }
std::string CYNX2Settings::getOperationLogPrefix() { return OPERATION_LOG_PREFIX; }
std::string CYNX2Settings::getMargeOperationLogPrefix() { return MARGE_LOG_PREFIX; }
std::string CYNX2Settings::getListenerSocket() { return CZQSystemRoot::path(LISTENER); }
std::string CYNX2Settings::getBroadcasterSocket() { return CZQSystemRoot::path(BROADCASTER); }
std::string CYNX2Settings::getYNX2LogFile() { return CZQSystemRoot::path(YNX2_LOG); }
std::string CYNX2Settings::getMargeDir() { return CZQSystemRoot::path(MARGE_DIR); }
std::string CYNX2Settings::getAgentLogDir() { return CZQSystemRoot::path(LOG_DIR); }
std::string CYNX2Settings::getLastDeliveryFileDir() { return CZQSystemRoot::path(DELIVERY_DIR); }
std::string CYNX2Settings::getLoginUserFile() { return CZQSystemRoot::path(LOGIN_USER_FILE); }
std::list<std::string> CYNX2Settings::getMargeDirList() { return {getMargeDir()}; }
