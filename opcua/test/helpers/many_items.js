"use strict";
// A client that subscribes COUNT monitored items spread over NODE... and
// then stays, until it is killed: `node many_items.js URL PKI COUNT NODE...`.
// Prints "subscribed N" once the server took them all.
const { OPCUAClient, OPCUACertificateManager, ClientSubscription, ClientMonitoredItemGroup,
        AttributeIds, TimestampsToReturn } = require("node-opcua");

async function main() {
  const [url, pki, countText, ...nodes] = process.argv.slice(2);
  const count = Number(countText);
  const client = OPCUAClient.create({
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 1 },
    clientCertificateManager: new OPCUACertificateManager({ rootFolder: pki }),
  });
  await client.connect(url);
  const session = await client.createSession();
  const subscription = ClientSubscription.create(session, {
    requestedPublishingInterval: 100, requestedLifetimeCount: 1000, requestedMaxKeepAliveCount: 10,
    maxNotificationsPerPublish: 0, publishingEnabled: true,
  });
  await new Promise((resolve) => subscription.once("started", resolve));
  const chunk = 5000;  // within the server's items per call
  let taken = 0;
  for (let start = 0; start < count; start += chunk) {
    const items = [];
    for (let i = start; i < Math.min(count, start + chunk); ++i) {
      items.push({ nodeId: nodes[i % nodes.length], attributeId: AttributeIds.Value });
    }
    const group = ClientMonitoredItemGroup.create(subscription, items,
                                                  { samplingInterval: 250, queueSize: 1 }, TimestampsToReturn.Both);
    await new Promise((resolve, reject) => {
      group.once("initialized", resolve);
      group.once("err", reject);
    });
    taken += items.length;
  }
  process.stdout.write(`subscribed ${taken}\n`);
}

main().catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exit(1);
});
