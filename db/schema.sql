-- The elevator's log: database ev001, table s_log, and the user 'pi' that
-- the program logs in as.
--
-- The password is never written here. The caller sets it in the session
-- variable @ev_password before running this file, for example
--   { printf "SET @ev_password = '%s';\n" "$password"; cat db/schema.sql; } | mariadb -uroot
-- (scripts/services.sh does so with a password it makes and keeps in an
-- owner-only elevator.conf). The script may run again: it changes nothing
-- that is already in place except the password.

CREATE DATABASE IF NOT EXISTS ev001;

-- The program reads the newest row with `select *` and takes the third
-- column as the Safety letter, so the eight signal columns keep this order.
-- `id`, after them, orders two rows stored within the same second;
-- `lg_elevator`, last, names the elevator that stored the row.
-- latin1 stores every byte of a signal file as itself (an empty file reads
-- as the byte 0xFF, which no UTF-8 column would take). VARCHAR, not CHAR,
-- so that a blank letter is not trimmed away.
CREATE TABLE IF NOT EXISTS ev001.s_log (
    lg_ymd            INT NOT NULL,
    lg_hms            INT NOT NULL,
    lg_safety         VARCHAR(1) NOT NULL,
    lg_limit          VARCHAR(8) NOT NULL,
    lg_command        VARCHAR(1) NOT NULL,
    lg_permitcommand  VARCHAR(1) NOT NULL,
    lg_permitturnopen VARCHAR(1) NOT NULL,
    lg_motor          VARCHAR(1) NOT NULL,
    id                BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
    lg_elevator       VARCHAR(64) NOT NULL DEFAULT '',
    PRIMARY KEY (id),
    -- The logger's newest row is the last id (the primary key); this index
    -- serves reading a time range (scripts/timeline.py) without a scan of a
    -- table that grows by 43,200 rows a day. The name stays as older
    -- installations have it.
    KEY s_log_newest (lg_ymd, lg_hms, id),
    KEY s_log_elevator (lg_elevator, id)
) ENGINE = InnoDB DEFAULT CHARSET = latin1 COLLATE = latin1_bin;

-- Several elevators may log into one table, each under its elevator_name
-- (an unnamed one stores ''); a named logger's newest-row query is one
-- lookup at the end of its part of s_log_elevator. A table made before the
-- column existed gets it here, after id as in the statement above, and every
-- row it holds reads as the unnamed elevator's. Nothing is copied and the
-- table stays open for inserts meanwhile (LOCK = NONE refuses rather than
-- block the loggers), so this may run against a live table; on a table that
-- has both already it changes nothing.
ALTER TABLE ev001.s_log
    ADD COLUMN IF NOT EXISTS lg_elevator VARCHAR(64) NOT NULL DEFAULT '' AFTER id,
    LOCK = NONE;
ALTER TABLE ev001.s_log
    ADD KEY IF NOT EXISTS s_log_elevator (lg_elevator, id),
    LOCK = NONE;

-- Refuse to go on without a password rather than make a user without one.
SET @ev_user_sql = IF(@ev_password IS NULL OR @ev_password = '',
    'SIGNAL SQLSTATE ''45000'' SET MESSAGE_TEXT = ''set @ev_password before running schema.sql''',
    'DO 0');
PREPARE ev_statement FROM @ev_user_sql;
EXECUTE ev_statement;

-- 'localhost' is the Unix socket; the program connects over TCP to
-- 127.0.0.1, which MariaDB matches as a host of its own. A user is made
-- with its password at once (never without one, not even for a moment);
-- one that exists already gets the password anew.
SET @ev_user_sql = CONCAT('CREATE USER IF NOT EXISTS ''pi''@''localhost'' IDENTIFIED BY ', QUOTE(@ev_password));
PREPARE ev_statement FROM @ev_user_sql;
EXECUTE ev_statement;
SET @ev_user_sql = CONCAT('CREATE USER IF NOT EXISTS ''pi''@''127.0.0.1'' IDENTIFIED BY ', QUOTE(@ev_password));
PREPARE ev_statement FROM @ev_user_sql;
EXECUTE ev_statement;
SET @ev_user_sql = CONCAT('ALTER USER ''pi''@''localhost'' IDENTIFIED BY ', QUOTE(@ev_password));
PREPARE ev_statement FROM @ev_user_sql;
EXECUTE ev_statement;
SET @ev_user_sql = CONCAT('ALTER USER ''pi''@''127.0.0.1'' IDENTIFIED BY ', QUOTE(@ev_password));
PREPARE ev_statement FROM @ev_user_sql;
EXECUTE ev_statement;
DEALLOCATE PREPARE ev_statement;
SET @ev_user_sql = NULL;

-- The logger reads and appends; it needs nothing else.
GRANT SELECT, INSERT ON ev001.s_log TO 'pi'@'localhost';
GRANT SELECT, INSERT ON ev001.s_log TO 'pi'@'127.0.0.1';
