// The calling convention between the server and a transport library (netlnk2.so and the test
// fixtures that stand in for it). The server loads the library by path and looks up the three
// functions below by name; the library delivers every client request through the receive
// callback that the server hands to InitNetServerM.
//
//  - InitNetServerM(callback): > 0 when the transport is started and will deliver requests
//    through `callback`; it may call the callback from any of its threads, and only until
//    CloseNetServerM has returned.
//  - SendFromServer(reply, len, route1, route2, type): > 0 when the reply was accepted for the
//    client that the two routing words and the type byte name. The bytes are valid only during
//    the call.
//  - CloseNetServerM(): > 0 when the transport has closed; after it returns no callback runs.
//  - the callback (data, len, route1, route2, type): 1 when the request was queued, 0 when it was
//    refused, kKivReceiveBusy when it was refused because the queue is full (a transport tells
//    its client "busy"; one that knows only 1 and 0 takes it as refused). `data` is valid only
//    during the call; the server copies it.
//
// Optional, bound when the library has it and done without when not:
//  - RouteAliveM(route1, route2): asked before a queued request is executed. > 0 while the client
//    that the two words name still waits for the reply; 0 when nobody does, and the server then
//    drops the request: not executed, no reply, no error. Without the entry every queued request
//    is executed.
#ifndef KIV_SERVER_PIPELINE_TRANSPORT_API_H_
#define KIV_SERVER_PIPELINE_TRANSPORT_API_H_

#include <cstdint>

extern "C" {

typedef std::int32_t (*KivReceiveFn)(const std::uint8_t* data, std::int32_t length,
                                     std::uint16_t route1, std::uint16_t route2, std::uint8_t type);
typedef std::int32_t (*KivInitNetServerFn)(KivReceiveFn receive);
typedef std::int32_t (*KivSendFromServerFn)(const std::uint8_t* reply, std::int32_t length,
                                            std::uint16_t route1, std::uint16_t route2,
                                            std::uint8_t type);
typedef std::int32_t (*KivCloseNetServerFn)();
typedef std::int32_t (*KivRouteAliveFn)(std::uint16_t route1, std::uint16_t route2);

}  // extern "C"

// The callback's result for a request refused because the queue is full.
inline constexpr std::int32_t kKivReceiveBusy = -1;

#endif  // KIV_SERVER_PIPELINE_TRANSPORT_API_H_
