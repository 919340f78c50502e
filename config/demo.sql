-- The demo database of kiv5: scripts/run creates build/bin/kiv5demo.db from this file with the
-- sqlite3 shell when it is missing. Declared column types are what the engine reports to
-- clients: TEXT(n) a text of size n, CURRENCY, DATETIME, BIT a yes/no, MEMO a long text.
PRAGMA foreign_keys = ON;
BEGIN;

-- Read by the built-in self-test ("select * from param").
CREATE TABLE param (
  name    TEXT(20) PRIMARY KEY,
  value   TEXT(100),
  changed DATETIME
);
INSERT INTO param VALUES ('version', '5.0', '2026-12-01 09:00:00');
INSERT INTO param VALUES ('company', 'KIV demo shop', '2026-12-01 09:00:00');
INSERT INTO param VALUES ('currency', 'EUR', '2026-12-01 09:00:00');

CREATE TABLE customer (
  id    INTEGER PRIMARY KEY,
  name  TEXT(40) NOT NULL,
  city  TEXT(30),
  since DATETIME
);
INSERT INTO customer VALUES (1, 'Ann Baker', 'Leeds', '2024-03-15 00:00:00');
INSERT INTO customer VALUES (2, 'Ben Carter', 'York', '2025-07-01 00:00:00');
INSERT INTO customer VALUES (3, 'Cleo Dunn', NULL, '2026-01-20 00:00:00');

CREATE TABLE item (
  id     INTEGER PRIMARY KEY,
  name   TEXT(40) NOT NULL,
  price  CURRENCY NOT NULL,
  stock  INTEGER NOT NULL DEFAULT 0,
  active BIT NOT NULL DEFAULT 1,
  note   MEMO
);
INSERT INTO item VALUES (1, 'Green tea', 3.50, 120, 1, 'Loose leaf, 100 g');
INSERT INTO item VALUES (2, 'Coffee beans', 8.90, 40, 1, NULL);
INSERT INTO item VALUES (3, 'Teapot', 24.00, 5, 1, 'Cast iron');
INSERT INTO item VALUES (4, 'Old mug', 2.00, 0, 0, 'No longer sold');

CREATE TABLE orders (
  id          INTEGER PRIMARY KEY,
  customer_id INTEGER NOT NULL REFERENCES customer (id),
  ordered     DATETIME NOT NULL,
  shipped     BIT NOT NULL DEFAULT 0
);
INSERT INTO orders VALUES (1, 1, '2026-11-02 10:15:00', 1);
INSERT INTO orders VALUES (2, 2, '2026-11-20 16:40:00', 0);

CREATE TABLE order_line (
  order_id INTEGER NOT NULL REFERENCES orders (id),
  item_id  INTEGER NOT NULL REFERENCES item (id),
  qty      SMALLINT NOT NULL,
  PRIMARY KEY (order_id, item_id)
);
INSERT INTO order_line VALUES (1, 1, 2);
INSERT INTO order_line VALUES (1, 3, 1);
INSERT INTO order_line VALUES (2, 2, 3);

-- Stored reads: "stored item_list", "stored order_total".
CREATE VIEW item_list AS
  SELECT id, name, price, stock FROM item WHERE active = 1;
CREATE VIEW order_total AS
  SELECT o.id AS id, c.name AS customer, o.ordered AS ordered, SUM(l.qty * i.price) AS total
  FROM orders o
  JOIN customer c ON c.id = o.customer_id
  JOIN order_line l ON l.order_id = o.id
  JOIN item i ON i.id = l.item_id
  GROUP BY o.id, c.name, o.ordered;

COMMIT;
