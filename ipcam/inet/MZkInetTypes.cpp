#include "ipcam/inet/MZkInetTypes.h"

namespace orbusta {

namespace {

struct TPreset {
    int32_t OpenConnect, TryRead, AddConnect, ConnectTimeOut, ConnectTry, WaitRecv, WaitSend, SleepTime, ReadTry;
};

// Short, medium, long and huge: sockets in parallel, reconnects while reading, extra send
// attempts, connect wait (ms), select rounds, receive and send waits (ms), the poll step (ms)
// and the read-try count.
constexpr TPreset kPresets[4] = {
    {6, 2, 1, 2000, 2, 500, 500, 50, 4},
    {4, 2, 1, 3000, 2, 1500, 1000, 300, 2},
    {4, 8, 1, 3000, 2, 1500, 1500, 50, 5},
    {2, 12, 1, 8000, 4, 4000, 4000, 50, 10},
};

}  // namespace

void SetInetTimeOut(PInet Handle, TZkTimeOut TimeOut) {
    if (!Handle || TimeOut > zktHuge) return;
    const TPreset& p = kPresets[TimeOut];
    Handle->cOPEN_CONNECT = p.OpenConnect;
    Handle->cTRY_READ = p.TryRead;
    Handle->cADD_CONNECT = p.AddConnect;
    Handle->cZKINET_CONNECT_TIMEOUT = p.ConnectTimeOut;
    Handle->cZKINET_CONNECT_TRY = p.ConnectTry;
    Handle->cZKINET_WAIT_RECV = p.WaitRecv;
    Handle->cZKINET_WAIT_SEND = p.WaitSend;
    Handle->cZKINET_SLEEP_TIME = p.SleepTime;
    Handle->cZKINET_READ_TRY = p.ReadTry;
}

}  // namespace orbusta
