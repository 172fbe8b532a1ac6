# The bus client's protocol and session half: packets, topic filters, the
# session store and the Client itself.
list(APPEND MQTT_CLIENT_SOURCES packet.cc topic.cc session.cc token.cc
     client.cc)
list(APPEND MQTT_CLIENT_TESTS packet_test.cc topic_test.cc session_test.cc)
