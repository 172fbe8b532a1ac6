# Transports, URI normalising and proxy selection.
list(APPEND MQTT_TRANSPORT_SOURCES uri.cc)
