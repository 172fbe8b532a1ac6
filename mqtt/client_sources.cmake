# The bus client's protocol and session half: packets, topic filters, the
# session store, the outbound queue, the connection attempt, the link and
# the Client itself.
list(APPEND MQTT_CLIENT_SOURCES packet.cc packet_decoder.cc topic.cc session.cc token.cc
     texts.cc backoff.cc keep_alive.cc outbound.cc attempt.cc link.cc
     client.cc client_run.cc)
list(APPEND MQTT_CLIENT_TESTS packet_test.cc topic_test.cc session_test.cc
     texts_test.cc backoff_test.cc keep_alive_test.cc outbound_test.cc
     link_test.cc)
