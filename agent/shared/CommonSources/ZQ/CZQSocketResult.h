#pragma once
// Result codes of the agent's socket layer (0 is success).
enum : int {
    kZQSocketOK = 0,
    kZQSocketSendFailed = 105,    // sending or reading failed
    kZQSocketListenFailed = 106,  // binding or listening failed
    kZQSocketCreateFailed = 107,  // creating the socket or binding a local address failed
    kZQSocketConnectFailed = 108, // connecting failed
};
