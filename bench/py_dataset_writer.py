#!/usr/bin/python3
"""The plain Python dataset writer that bench/dataset compares dv-dataset
with: paho-mqtt, protobuf and one file per image, the same folders and
catalog keys, no temporary names and no syncing.

    py_dataset_writer.py PORT TOPIC OUT_DIR GENERATED_DIR
GENERATED_DIR holds events_pb2.py (protoc --python_out). Prints "listening"
once subscribed; ends on SIGTERM."""
import datetime
import json
import os
import signal
import sys

import paho.mqtt.client as mqtt

port, topic, out, generated = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
sys.path.insert(0, generated)
import events_pb2  # noqa: E402

sets = {}  # record set -> [next index, catalog file]


def rfc3339(seconds, nanos):
    t = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%S") + ".%09dZ" % nanos


def on_message(client, userdata, msg):
    record = events_pb2.RecordMessage()
    try:
        record.ParseFromString(msg.payload)
    except Exception:
        return
    name = record.recordSet
    if name not in sets:
        os.makedirs(os.path.join(out, name, "images"), exist_ok=True)
        sets[name] = [1, open(os.path.join(out, name, "catalog.jsonl"), "a")]
    entry = sets[name]
    index = entry[0]
    entry[0] += 1
    image = "images/%06d.jpg" % index
    with open(os.path.join(out, name, image), "wb") as f:
        f.write(record.frame.frame)
    ref = record.frame.id
    now = datetime.datetime.now(datetime.timezone.utc)
    entry[1].write(json.dumps({
        "index": index,
        "image": image,
        "steering": record.steering.steering,
        "confidence": record.steering.confidence,
        "frame_name": ref.name,
        "frame_id": ref.id,
        "created_at": rfc3339(ref.created_at.seconds, ref.created_at.nanos),
        "steering_frame_id": record.steering.frame_ref.id,
        "record_set": name,
        "received_at": now.isoformat(),
    }) + "\n")


def on_connect(client, userdata, flags, rc):
    client.subscribe(topic, 0)


def on_subscribe(client, userdata, mid, granted):
    print("listening", flush=True)


def stop(signum, frame):
    for _, catalog in sets.values():
        catalog.close()
    os._exit(0)


signal.signal(signal.SIGTERM, stop)
client = mqtt.Client(client_id="py-dataset-writer-%d" % os.getpid())
client.on_connect = on_connect
client.on_subscribe = on_subscribe
client.on_message = on_message
client.connect("127.0.0.1", port)
client.loop_forever()
