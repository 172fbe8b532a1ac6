# Transports, URI normalising and proxy selection.
list(APPEND MQTT_TRANSPORT_SOURCES
  uri.cc
  proxy.cc
  proxy_reply.cc
  dial.cc
  transport_tcp.cc
  transport_unix.cc
  transport_tls.cc
  transport_ws.cc
  transport_socks5.cc
  transport_http_connect.cc
)
list(APPEND MQTT_TRANSPORT_TESTS
  uri_test.cc
  proxy_test.cc
  proxy_reply_test.cc
)
