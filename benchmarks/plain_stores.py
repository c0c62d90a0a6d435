"""The two store classes written in plain Python, with the same behaviour
as the extension modules (argument tests and their messages, attribute and
global lookups, calls on the client), as the yardstick the benchmark holds
the extension code against. Set the module globals ``pymysql`` and
``MongoClient`` to the client to use."""

import json

import pymysql
from pymongo import MongoClient  # noqa: F401  (rebound by the benchmark)


def _type_error(name, expected, value):
    return TypeError(f"Argument '{name}' has incorrect type "
                     f"(expected {expected}, got {type(value).__name__})")


class PlainMongoDatabase:
    """
    MongoDB database driver implementation.
    """

    def __init__(self, uri: str = "mongodb://localhost:27017/",
                 database: str = "licensing", **kwargs):
        if type(uri) is not str:
            raise _type_error("uri", "str", uri)
        if type(database) is not str:
            raise _type_error("database", "str", database)
        self.uri = uri
        self.db_name = database
        self.client_kwargs = kwargs
        self.client = None
        self.db = None
        self.collection = None

    def connect(self) -> "None":
        self.client = MongoClient(self.uri, **self.client_kwargs)
        self.db = self.client[self.db_name]
        self.collection = self.db["licenses"]
        self.collection.create_index("license_key", unique=True)

    def create_license(self, license_data: "Dict[str, Any]") -> "bool":
        if type(license_data) is not dict:
            raise _type_error("license_data", "dict", license_data)
        data = license_data.copy()
        if not isinstance(data.get("used_hwids"), list):
            data["used_hwids"] = []
        try:
            self.collection.insert_one(data)
            return True
        except Exception:
            return False

    def get_license(self, license_key: "str") -> "Optional[Dict[str, Any]]":
        if type(license_key) is not str:
            raise _type_error("license_key", "str", license_key)
        try:
            result = self.collection.find_one({"license_key": license_key})
            if not result:
                return None
            if "_id" in result:
                del result["_id"]
            if type(result) is not dict:
                raise TypeError(f"Expected dict, got {type(result).__name__}")
            return result
        except Exception:
            return None

    def update_license(self, license_key: "str",
                       update_data: "Dict[str, Any]") -> "bool":
        if type(license_key) is not str:
            raise _type_error("license_key", "str", license_key)
        if type(update_data) is not dict:
            raise _type_error("update_data", "dict", update_data)
        if not update_data:
            return False
        return self._update(license_key, {"$set": update_data})

    def delete_license(self, license_key: "str") -> "bool":
        if type(license_key) is not str:
            raise _type_error("license_key", "str", license_key)
        try:
            result = self.collection.delete_one({"license_key": license_key})
            return result.deleted_count > 0
        except Exception:
            return False

    def add_hwid(self, license_key: "str", hwid: "str") -> "bool":
        if type(license_key) is not str:
            raise _type_error("license_key", "str", license_key)
        if type(hwid) is not str:
            raise _type_error("hwid", "str", hwid)
        return self._update(license_key, {"$addToSet": {"used_hwids": hwid}})

    def _update(self, license_key, update):
        try:
            result = self.collection.update_one({"license_key": license_key},
                                                update)
            return result.modified_count > 0 or result.matched_count > 0
        except Exception:
            return False

    def list_licenses(self) -> "List[Dict[str, Any]]":
        licenses = []
        try:
            cursor = self.collection.find({})
            for result in cursor:
                if "_id" in result:
                    del result["_id"]
                licenses.append(result)
        except Exception:
            pass
        return licenses

    def close(self) -> "None":
        if self.client:
            self.client.close()
            self.client = None


COLUMNS = ("license_key, client_name, client_email, status, max_hwids, "
           "used_hwids, created_at, expires_at, notes")
SELECT_ONE = f"SELECT {COLUMNS} FROM licenses WHERE license_key = %s"
SELECT_ALL = f"SELECT {COLUMNS} FROM licenses"
TABLE = """
                CREATE TABLE IF NOT EXISTS licenses (
                    license_key VARCHAR(255) PRIMARY KEY,
                    client_name VARCHAR(255),
                    client_email VARCHAR(255),
                    status VARCHAR(50) DEFAULT 'active',
                    max_hwids INT DEFAULT 1,
                    used_hwids TEXT,
                    created_at DATETIME,
                    expires_at DATETIME NULL,
                    notes TEXT
                )
            """


def _quote(name, for_format=True):
    text = name.replace("`", "``")
    if for_format:
        text = text.replace("%", "%%")
    return f"`{text}`"


def _key_text(key):
    return str.__str__(key) if isinstance(key, str) else format(key, "")


def _decode_hwids(row):
    try:
        value = row["used_hwids"]
        row["used_hwids"] = json.loads(value) if value else []
    except Exception:
        row["used_hwids"] = []


class PlainMySQLDatabase:
    """
    MySQL database driver implementation.
    """

    def __init__(self, **config):
        self.config = config
        self.connection = None

    def connect(self) -> "None":
        db_name = self.config.get("database") or self.config.get("db")
        if not db_name:
            raise ValueError(
                "Database name ('database' or 'db') must be provided in config.")
        server = self.config.copy()
        for key in ("database", "db"):
            if key in server:
                del server[key]
        conn = pymysql.connect(**server)
        try:
            with conn.cursor() as cursor:
                cursor.execute("CREATE DATABASE IF NOT EXISTS "
                               + _quote(format(db_name, ""), False))
            conn.commit()
        finally:
            conn.close()
        self.connection = pymysql.connect(**{"database": db_name, **server})
        self._ensure_table()

    def _ensure_table(self) -> "None":
        with self.connection.cursor() as cursor:
            cursor.execute(TABLE)
        self.connection.commit()

    def close(self) -> "None":
        if self.connection:
            self.connection.close()
            self.connection = None

    # Transactions: every guarded part ends by a commit or a rollback.

    def _rollback_quietly(self):
        try:
            self.connection.rollback()
        except Exception:
            pass

    def _closed(self):
        return not getattr(self.connection, "open", True)

    def _autocommit(self):
        """True, False, or None when the connection cannot say."""
        try:
            return bool(self.connection.get_autocommit())
        except Exception:
            return None

    def _commit_if_open(self):
        # Under autocommit the statement committed itself, unless add_hwid
        # began the transaction.
        if self._in_add_hwid or self._autocommit() is not True:
            self.connection.commit()

    def _begin_if_autocommit(self):
        # With autocommit off the locking read opens the transaction itself.
        if self._autocommit() is not False:
            self.connection.begin()

    _in_add_hwid = False

    def _write(self, sql, params):
        try:
            # add_hwid's own write runs in its transaction, on its connection.
            if not self._in_add_hwid and self._closed():
                self.connect()
            with self.connection.cursor() as cursor:
                cursor.execute(sql, params)
            self._commit_if_open()
            return True
        except Exception:
            self._rollback_quietly()
            return False
        except BaseException:
            self._rollback_quietly()
            raise

    def _read(self, read):
        """(True, value) after `read()` completed, else (False, None); a
        read that failed on a lost connection runs once more."""
        connect_failed = False
        for retry in (False, True):
            try:
                if retry:
                    self.connect()
                if self._closed():
                    connect_failed = True
                    self.connect()
                    connect_failed = False
                return True, read()
            except Exception:
                self._rollback_quietly()
            except BaseException:
                self._rollback_quietly()
                raise
            if retry or connect_failed:
                break
            try:
                if not self._closed():
                    break
            except Exception:
                break
        return False, None

    def _dict_cursor(self):
        return self.connection.cursor(pymysql.cursors.DictCursor)

    def _select_one(self, license_key, locking=False):
        sql = SELECT_ONE + " FOR UPDATE" if locking else SELECT_ONE
        with self._dict_cursor() as cursor:
            cursor.execute(sql, (license_key,))
            result = cursor.fetchone()
            if result:
                _decode_hwids(result)
                if type(result) is not dict:
                    raise TypeError(f"Expected dict, got {type(result).__name__}")
                return result
        return None

    def create_license(self, license_data: "Dict[str, Any]") -> "bool":
        if type(license_data) is not dict:
            raise _type_error("license_data", "dict", license_data)
        data = license_data.copy()
        hwids = data.get("used_hwids")
        data["used_hwids"] = json.dumps(hwids if isinstance(hwids, list) else [])
        for index, key in enumerate(data):
            if not isinstance(key, str):
                raise TypeError(f"sequence item {index}: expected str "
                                f"instance, {type(key).__name__} found")
        fields = ", ".join(_quote(key) for key in data)
        placeholders = ", ".join(["%s"] * len(data))
        sql = f"INSERT INTO licenses ({fields}) VALUES ({placeholders})"
        return self._write(sql, list(data.values()))

    def get_license(self, license_key: "str") -> "Optional[Dict[str, Any]]":
        if type(license_key) is not str:
            raise _type_error("license_key", "str", license_key)

        def read():
            result = self._select_one(license_key)
            self._commit_if_open()
            return result
        return self._read(read)[1]

    def update_license(self, license_key: "str",
                       update_data: "Dict[str, Any]") -> "bool":
        if type(license_key) is not str:
            raise _type_error("license_key", "str", license_key)
        if type(update_data) is not dict:
            raise _type_error("update_data", "dict", update_data)
        if not update_data:
            return False
        data = update_data.copy()
        if isinstance(data.get("used_hwids"), list):
            data["used_hwids"] = json.dumps(data["used_hwids"])
        set_clause = ", ".join(f"{_quote(_key_text(k))} = %s" for k in data)
        sql = f"UPDATE licenses SET {set_clause} WHERE license_key = %s"
        values = list(data.values())
        values.append(license_key)
        return self._write(sql, values)

    def delete_license(self, license_key: "str") -> "bool":
        if type(license_key) is not str:
            raise _type_error("license_key", "str", license_key)
        return self._write("DELETE FROM licenses WHERE license_key = %s",
                           (license_key,))

    def add_hwid(self, license_key: "str", hwid: "str") -> "bool":
        if type(license_key) is not str:
            raise _type_error("license_key", "str", license_key)
        if type(hwid) is not str:
            raise _type_error("hwid", "str", hwid)

        def read():
            self._begin_if_autocommit()
            return self._select_one(license_key, locking=True)
        completed, lic = self._read(read)
        if not completed:
            return False
        if not lic:
            self._commit_quietly()
            return False
        try:
            used_hwids = lic.get("used_hwids", [])
            if hwid not in used_hwids:
                used_hwids.append(hwid)
                self._in_add_hwid = True
                try:
                    return self.update_license(license_key,
                                               {"used_hwids": used_hwids})
                finally:
                    self._in_add_hwid = False
        except BaseException:
            self._rollback_quietly()
            raise
        self._commit_quietly()
        return True

    def _commit_quietly(self):
        try:
            self.connection.commit()
        except Exception:
            self._rollback_quietly()
        except BaseException:
            self._rollback_quietly()
            raise

    def list_licenses(self) -> "List[Dict[str, Any]]":
        licenses = []

        def read():
            nonlocal licenses
            licenses = []
            with self._dict_cursor() as cursor:
                cursor.execute(SELECT_ALL)
                results = cursor.fetchall()
                for result in results:
                    _decode_hwids(result)
                    licenses.append(result)
            self._commit_if_open()
        self._read(read)
        return licenses
