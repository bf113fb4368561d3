"""A subscriber with paho-mqtt, as a Python dashboard writes one: it reads
the bridge's schema message and one record's messages with nothing but
them, then writes the record by a set and reads the state that follows.
Prints two JSON lines, each {"type", "version", "values", "kinds"}: the
record's values by field name (the schema's, or the number), and the
Python type json.loads gave each (int, float, str); the second also has
the set's "reply".

  python3 paho_reader.py PORT ROOT RECORD SET_FIELDS_JSON
"""
import json
import sys
import threading

import paho.mqtt.client as mqtt

port, root, record, set_fields = sys.argv[1:5]
lock = threading.Condition()
seen = {"schema": None, "states": [], "reply": None}


def on_connect(client, userdata, flags, rc):
    client.subscribe([(root + "/schema", 1), (root + "/rec/" + record, 1),
                      (root + "/reply/" + record, 1)])


def on_message(client, userdata, message):
    payload = json.loads(message.payload)
    with lock:
        if message.topic.endswith("/schema"):
            seen["schema"] = payload
        elif "/reply/" in message.topic:
            if payload.get("correlation") == "paho-reader":
                seen["reply"] = payload
        else:
            seen["states"].append(payload)
        lock.notify_all()


def wait(done):
    with lock:
        if not lock.wait_for(done, 60):
            sys.exit("nothing within 60 s: %r" % seen)


def shown(state):
    # The record's type and its fields from the schema message alone.
    fields = next(t["fields"] for t in seen["schema"]["types"] if t["name"] == state["type"])
    names = {str(f["id"]): f.get("name", str(f["id"])) for f in fields}
    values = {names.get(key, key): value for key, value in state["fields"].items()}
    return {"type": state["type"], "version": state["version"], "values": values,
            "kinds": {key: type(value).__name__ for key, value in values.items()}}


client = mqtt.Client(client_id="paho-reader-%d" % threading.get_native_id(),
                     protocol=mqtt.MQTTv311)
client.on_connect = on_connect
client.on_message = on_message
client.connect("127.0.0.1", int(port))
client.loop_start()
wait(lambda: seen["schema"] is not None and seen["states"])
first = shown(seen["states"][-1])
print(json.dumps(first), flush=True)
client.publish(root + "/set/" + record,
               json.dumps({"fields": json.loads(set_fields), "correlation": "paho-reader"}), qos=1)
wait(lambda: seen["reply"] is not None and
     (not seen["reply"]["ok"] or seen["states"][-1]["version"] > first["version"]))
after = shown(seen["states"][-1])
after["reply"] = seen["reply"]
print(json.dumps(after), flush=True)
client.loop_stop()
