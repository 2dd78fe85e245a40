// bench_rt_mqttecho: the echoing client of the two-hop Mosquitto layout.
// Subscribed to req/+, it republishes every message, QoS 0, to rep/<the same
// suffix>, with TCP_NODELAY on its socket as on every other one of the bench.
//   bench_rt_mqttecho --port P
#include <mosquitto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void onSubscribe(mosquitto*, void*, int, int, const int*)
{
    std::printf("READY\n");
    std::fflush(stdout);
}

void onMessage(mosquitto* mosq, void*, const mosquitto_message* message)
{
    const char* slash = std::strchr(message->topic, '/');
    const std::string topic = std::string("rep") + (slash ? slash : "/");
    mosquitto_publish(mosq, nullptr, topic.c_str(), message->payloadlen, message->payload, 0, false);
}

}

int main(int argc, char** argv)
{
    int port = 1883;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--port"))
            port = std::atoi(argv[i + 1]);
    }
    mosquitto_lib_init();
    mosquitto* mosq = mosquitto_new("echo", true, nullptr);
    mosquitto_subscribe_callback_set(mosq, onSubscribe);
    mosquitto_message_callback_set(mosq, onMessage);
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    if (mosquitto_connect(mosq, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "cannot connect to the broker on %d\n", port);
        return 1;
    }
    mosquitto_subscribe(mosq, nullptr, "req/+", 0);
    const int rc = mosquitto_loop_forever(mosq, -1, 1);
    mosquitto_destroy(mosq);
    mosquitto_lib_cleanup();
    return rc == MOSQ_ERR_SUCCESS ? 0 : 1;
}
