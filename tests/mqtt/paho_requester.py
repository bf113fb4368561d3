"""A requester with paho-mqtt over MQTT 3.1.1: no properties, so it names
its request in the payload's "correlation" and waits on the bridge's reply
topic for the reply that carries it back. Prints that reply's payload.

  python3 paho_requester.py PORT SET_TOPIC REPLY_TOPIC FIELDS_JSON CORRELATION
"""
import json
import sys
import threading

import paho.mqtt.client as mqtt

port, set_topic, reply_topic, fields, correlation = sys.argv[1:6]
done = threading.Event()
subscribed = threading.Event()


def on_connect(client, userdata, flags, rc):
    client.subscribe(reply_topic, qos=1)


def on_subscribe(client, userdata, mid, granted_qos):
    subscribed.set()


def on_message(client, userdata, message):
    reply = json.loads(message.payload)
    # Replies to others' requests pass by.
    if reply.get("correlation") == correlation:
        print(message.payload.decode())
        done.set()


client = mqtt.Client(client_id="paho-%d" % threading.get_native_id(), protocol=mqtt.MQTTv311)
client.on_connect = on_connect
client.on_subscribe = on_subscribe
client.on_message = on_message
client.connect("127.0.0.1", int(port))
client.loop_start()
if not subscribed.wait(60):
    sys.exit("no subscription within 60 s")
client.publish(set_topic, json.dumps({"fields": json.loads(fields), "correlation": correlation}), qos=1)
ok = done.wait(60)
client.loop_stop()
sys.exit(0 if ok else "no reply within 60 s")
