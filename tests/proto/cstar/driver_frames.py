#!/usr/bin/python3
"""Writes request bodies as the Debian python3-cassandra driver encodes them, one a line:
name, opcode and the body in hexadecimal, for protocol version 4. No server is involved: the
driver's own message classes write the bodies."""
import datetime, decimal, io, ipaddress, uuid

from cassandra import ConsistencyLevel, cqltypes
from cassandra.auth import PlainTextAuthenticator
from cassandra.protocol import (AuthResponseMessage, BatchMessage, ExecuteMessage, OptionsMessage,
                                PrepareMessage, QueryMessage, StartupMessage)
from cassandra.query import BatchType

V = 4

# The bound values of the EXECUTE, in the order of the types in the test's table.
VALUES = [
    (cqltypes.AsciiType, "It's"),
    (cqltypes.LongType, -9000000000),
    (cqltypes.BytesType, b"\xde\xad\xbe\xef"),
    (cqltypes.BooleanType, True),
    (cqltypes.CounterColumnType, 12),
    (cqltypes.DecimalType, decimal.Decimal("-123.45")),
    (cqltypes.DoubleType, 1.5),
    (cqltypes.FloatType, 0.1),
    (cqltypes.Int32Type, 7),
    (cqltypes.DateType, datetime.datetime(2017, 7, 14, 2, 40, 0, 123000)),
    (cqltypes.UUIDType, uuid.UUID("123e4567-e89b-12d3-a456-426614174000")),
    (cqltypes.UTF8Type, "a\\b"),
    (cqltypes.IntegerType, -2361183241434822606848),
    (cqltypes.TimeUUIDType, uuid.UUID("d2177dd0-eaa2-11de-a572-001b779c76e3")),
    (cqltypes.InetAddressType, "2001:db8::1"),
    (cqltypes.SimpleDateType, datetime.date(2019, 1, 1)),
    (cqltypes.TimeType, datetime.time(1, 0, 0)),
    (cqltypes.ShortType, -2),
    (cqltypes.ByteType, 5),
]


def body(msg):
    f = io.BytesIO()
    msg.send_body(f, V)
    return f.getvalue()


def main():
    values = [t.serialize(v, V) for t, v in VALUES] + [None]
    frames = [
        ("startup", 0x01, StartupMessage(cqlversion="3.0.0", options={"DRIVER_NAME": "test"})),
        ("options", 0x05, OptionsMessage()),
        ("query", 0x07, QueryMessage("SELECT * FROM shop.items WHERE id = 1", ConsistencyLevel.LOCAL_QUORUM,
                                     fetch_size=100, paging_state=b"\x00\x04page")),
        ("prepare", 0x09, PrepareMessage("SELECT * FROM items WHERE a = ? AND b = ?")),
        ("execute", 0x0A, ExecuteMessage(b"prep-id", values, ConsistencyLevel.ONE, fetch_size=50,
                                         paging_state=b"next", timestamp=1234)),
        ("execute2", 0x0A, ExecuteMessage(b"prep-id", [cqltypes.Int32Type.serialize(7, V),
                                                        cqltypes.UTF8Type.serialize("abc", V)],
                                          ConsistencyLevel.ONE)),
        ("batch", 0x0D, BatchMessage(BatchType.LOGGED,
                                     [(False, "INSERT INTO t (a) VALUES (1)", []),
                                      (True, b"prep-id", [cqltypes.Int32Type.serialize(3, V), None]),
                                      (False, "UPDATE t SET a = 2 WHERE k = 0", [])],
                                     ConsistencyLevel.QUORUM, serial_consistency_level=ConsistencyLevel.SERIAL,
                                     timestamp=1500000000000000)),
        ("auth", 0x0F, AuthResponseMessage(PlainTextAuthenticator("alice", "s3cret")
                                           .initial_response())),
    ]
    for name, op, msg in frames:
        print(name, op, body(msg).hex())


main()
